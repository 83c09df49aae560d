// Answers the smartcard layer's commands with arbitrary replies from a reader double: the
// reply framing that splits off the status word, and the ISO 7816 file access that follows
// a card's 61xx and 6Cxx answers through GET RESPONSE and re-sent READ BINARY, then reads the
// file control information as BER-TLV. After the first byte (the operation) the input is the
// replies in order, each a 16-bit big-endian length and its bytes; once they run out the
// card answers 6A82.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "auth/Readers/IReader.h"
#include "auth/Smartcard/TlvNode.h"
#include "auth/Smartcard/TokenScHelper.h"
#include "auth/Smartcard/TokenScIso7816.h"
#include "base/Context.h"
#include "base/ExceptionStack.h"
#include "base/SecureBuffer.h"

using vyr::zph::auth::IReader;
using vyr::zph::base::SecureBuffer;

namespace {

// A reader keeps a reply within the room it was given, as SCardTransmit does.
class ScriptedReader : public IReader {
 public:
  ScriptedReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  void setProtocols(int) override {}
  int beginTransaction() override { return 0; }
  void endTransaction() override {}
  bool isCardPresent() override { return true; }
  int warmReset() override { return 0; }
  int getATR(SecureBuffer&) override { return 0; }
  uint16_t transmitStatus(const BYTE* apdu, unsigned length) override {
    BYTE reply[2];
    return transmit(apdu, length, reply, 2) == 2 ? static_cast<uint16_t>(reply[0] << 8 | reply[1])
                                                 : 0x6F00;
  }
  unsigned transmit(const BYTE*, unsigned, BYTE* reply, unsigned capacity) override {
    if (++m_calls > 4096) std::abort();  // a command loop that never ends
    if (m_at + 2 > m_size) {
      if (capacity < 2) return 0;
      reply[0] = 0x6A;
      reply[1] = 0x82;
      return 2;
    }
    size_t length = static_cast<size_t>(m_data[m_at] << 8 | m_data[m_at + 1]);
    m_at += 2;
    if (length > m_size - m_at) length = m_size - m_at;
    const unsigned n = static_cast<unsigned>(length < capacity ? length : capacity);
    std::memcpy(reply, m_data + m_at, n);
    m_at += length;
    return n;
  }
  void getName(WCHAR out[256]) override { out[0] = 0; }
  void startMonitor(vyr::zph::auth::IReaderNotifyTarget*) override {}
  vyr::zph::auth::IReaderNotifyTarget* stopMonitor(vyr::zph::auth::IReaderNotifyTarget*) override {
    return nullptr;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_at = 0;
  int m_calls = 0;
};

void walk(const SecureBuffer& fci) {
  if (fci.isEmpty()) return;
  vyr::zph::auth::TlvNode root;
  vyr::zph::auth::parseTlv(fci.data(), fci.size(), root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ScriptedReader reader(data + 1, size - 1);
  vyr::zph::base::Context context;
  try {
    switch (data[0] % 3) {
      case 0: {
        vyr::zph::auth::TokenScHelper helper(&context);
        const BYTE apdu[] = {0x00, 0xCA, 0x01, 0x81, 0x00};
        for (int i = 0; i < 4; ++i) {
          SecureBuffer reply;
          helper.transmit(&reader, apdu, sizeof apdu, reply);
          if (reply.size() > vyr::zph::auth::TokenScHelper::kReplyCapacity - 2) std::abort();
        }
        break;
      }
      case 1: {
        vyr::zph::auth::TokenScIso7816 card(&reader, &context);
        SecureBuffer fci;
        const BYTE id[] = {0x3F, 0x00};
        card.select(SecureBuffer(id, sizeof id), 0x00, 0x00, fci);
        walk(fci);
        break;
      }
      default: {
        vyr::zph::auth::TokenScIso7816 card(&reader, &context);
        SecureBuffer out;
        card.readBinary(0, 0, out);
        card.readBinary(256, 17, out);
        break;
      }
    }
  } catch (const vyr::zph::base::ExceptionStack&) {
  }
  return 0;
}
