// A card reader as the smartcard tokens use it: transactions, command APDUs, a warm reset and
// a monitor that reports insertion and removal to a target.
#pragma once

#include <cstdint>

#include "auth/IReaderNotifyTarget.h"
#include "base/SecureBuffer.h"
#include "platform/win32.h"

namespace vyr::zph::auth {

class IReader {
 public:
  virtual ~IReader() = default;
  // SCardConnectW protocol flags for later connections: 1 T=0, 2 T=1.
  virtual void setProtocols(int mask) = 0;
  // 0 when this call opened the transaction, else the new depth.
  virtual int beginTransaction() = 0;
  virtual void endTransaction() = 0;
  virtual bool isCardPresent() = 0;
  virtual int warmReset() = 0;
  virtual int getATR(base::SecureBuffer& out) = 0;
  virtual uint16_t transmitStatus(const BYTE* apdu, unsigned length) = 0;
  // The reply length, status word included.
  virtual unsigned transmit(const BYTE* apdu, unsigned length, BYTE* reply, unsigned capacity) = 0;
  virtual void getName(WCHAR out[256]) = 0;
  virtual void startMonitor(IReaderNotifyTarget* target) = 0;
  // Returns the target held before; the given one stops receiving callbacks.
  virtual IReaderNotifyTarget* stopMonitor(IReaderNotifyTarget* target) = 0;
};

}  // namespace vyr::zph::auth
