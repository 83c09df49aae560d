// Makes the reader object that watches the card of an authenticated smartcard.
#pragma once

#include <memory>
#include <string>

#include "auth/IReaderNotifyTarget.h"

namespace vyr::zph::auth {

class IMonitoredReader {
 public:
  virtual ~IMonitoredReader() = default;
  virtual bool isCardPresent() = 0;
  virtual void startMonitor(IReaderNotifyTarget* target) = 0;
  // Waits for the monitor thread unless called on it.
  virtual void stopMonitor(IReaderNotifyTarget* target) = 0;
};

class IReaderFactory {
 public:
  virtual ~IReaderFactory() = default;
  // Null when the reader cannot be had.
  virtual std::unique_ptr<IMonitoredReader> makeReader(const std::u16string& readerName) = 0;
};

// A reader of the smart-card service by its name.
class PcscReaderFactory : public IReaderFactory {
 public:
  // Null for an empty name.
  std::unique_ptr<IMonitoredReader> makeReader(const std::u16string& readerName) override;
};

}  // namespace vyr::zph::auth
