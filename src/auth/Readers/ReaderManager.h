// The readers of the system, and the first of them that holds a card.
#pragma once

#include <memory>
#include <string>

#include "auth/Readers/ReaderPcsc.h"

namespace vyr::zph::auth {

class ReaderManager {
 public:
  ReaderManager() = default;
  ReaderManager(const ReaderManager&) = delete;
  ReaderManager& operator=(const ReaderManager&) = delete;
  virtual ~ReaderManager() = default;

  // 0; a failed listing raises ReaderFailure.
  virtual int listReaders();
  // The caller owns the reader. No reader: ReaderFailure; no card: ReaderCardNotPresent.
  virtual ReaderPcsc* firstReaderWithCard();

  // The last listing: each name ended by a zero, the list by one more; empty before a listing.
  const std::u16string& readerList() const { return m_readers; }

 private:
  std::u16string m_readers;
};

}  // namespace vyr::zph::auth
