// Makes the reader object that watches the card of an authenticated smartcard. The PC/SC
// readers come with their own work; until then the factory makes none.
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

// No PC/SC readers yet: every request is traced and answered with none.
class PendingReaderFactory : public IReaderFactory {
 public:
  std::unique_ptr<IMonitoredReader> makeReader(const std::u16string& readerName) override;
};

}  // namespace vyr::zph::auth
