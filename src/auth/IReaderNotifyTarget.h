// The card monitor's callbacks; both run on the monitor thread.
#pragma once

namespace vyr::zph::auth {

class IReaderNotifyTarget {
 public:
  virtual void smartcard_inserted() = 0;
  virtual void smartcard_removed() = 0;
  virtual ~IReaderNotifyTarget() = default;
};

}  // namespace vyr::zph::auth
