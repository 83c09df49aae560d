// A reader of the smart-card service, named at construction. It connects only when a
// transaction, a transmission or a reset needs the card; a monitor thread on a context of its
// own reports insertion and removal to the target.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "auth/Readers/IReader.h"
#include "platform/winscard.h"

namespace vyr::zph::auth {

class ReaderPcsc : public IReader {
 public:
  explicit ReaderPcsc(const WCHAR* name);
  ReaderPcsc(const ReaderPcsc&) = delete;
  ReaderPcsc& operator=(const ReaderPcsc&) = delete;
  // May run on the monitor thread, from inside a callback: it then returns without waiting and
  // the thread ends without touching the reader again.
  ~ReaderPcsc() override;

  void setProtocols(int mask) override { m_protocols = mask; }
  int beginTransaction() override;
  void endTransaction() override;
  bool isCardPresent() override;
  int warmReset() override;
  int getATR(base::SecureBuffer& out) override;
  uint16_t transmitStatus(const BYTE* apdu, unsigned length) override;
  unsigned transmit(const BYTE* apdu, unsigned length, BYTE* reply, unsigned capacity) override;
  void getName(WCHAR out[256]) override;
  void startMonitor(IReaderNotifyTarget* target) override;
  // Also waits for a callback under way to return, unless called on the monitor thread.
  IReaderNotifyTarget* stopMonitor(IReaderNotifyTarget* target) override;

  // What the monitor thread shares with the reader; freed by whichever finishes last.
  struct MonitorState;

 private:
  void establishContext();
  void connect(DWORD protocols);
  void dropCard();
  // The outermost end of a transaction: reconnect after a reset, end and disconnect.
  void closeTransaction();
  void stopMonitorThread();

  std::thread m_monitor;
  SCARDCONTEXT m_context = 0;
  SCARDHANDLE m_card = 0;
  std::u16string m_name;
  int m_protocols = SCARD_PROTOCOL_Tx;
  int m_depth = 0;
  std::shared_ptr<MonitorState> m_state;
};

}  // namespace vyr::zph::auth
