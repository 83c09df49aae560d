#include "auth/Smartcard/TokenScIso7816.h"

#include "auth/Smartcard/TokenScHelper.h"
#include "base/Exceptions.h"
#include "framework/QL_trace.h"

namespace vyr::zph::auth {

using base::SecureBuffer;

namespace {

constexpr uint16_t kOk = 0x9000;
constexpr size_t kMaxIdLength = 254;

bool moreData(uint16_t status) { return (status & 0xFF00) == 0x6100; }

}  // namespace

TokenScIso7816::TokenScIso7816(IReader* reader, base::Context* context)
    : m_helper(std::make_unique<TokenScHelper>(context)), m_reader(reader) {}

TokenScIso7816::~TokenScIso7816() = default;

uint16_t TokenScIso7816::select(SecureBuffer id, int p1, int p2, SecureBuffer& reply) {
  QL_trace(u"vyr::zph::auth::TokenScIso7816::select", 0);
  if (id.isEmpty() || id.size() > kMaxIdLength)
    throw InvalidParameter("Invalid parameter", ZPH_FILE, __LINE__);
  const uint8_t header[] = {0x00, 0xA4, static_cast<uint8_t>(p1), static_cast<uint8_t>(p2),
                            static_cast<uint8_t>(id.size())};
  SecureBuffer apdu(header, sizeof(header));
  apdu.append(id);
  const uint8_t le = 0x00;
  apdu.append(&le, 1);
  return m_helper->transmit(m_reader, apdu, reply);
}

uint16_t TokenScIso7816::readBinary(int offset, int length, SecureBuffer& out) {
  QL_trace(u"vyr::zph::auth::TokenScIso7816::readBinary", 0);
  out.clear();
  const uint8_t read[] = {0x00, 0xB0, static_cast<uint8_t>(offset / 256),
                          static_cast<uint8_t>(offset % 256), static_cast<uint8_t>(length % 256)};
  const uint16_t status = m_helper->transmit(m_reader, read, sizeof(read), out);
  if (status != kOk && !moreData(status)) return status;

  uint16_t last = status;
  SecureBuffer part;
  for (int round = 0; moreData(last); ++round) {
    // A card that keeps answering 61xx would hold the caller for ever with a file that never
    // ends; what was gathered is then no whole file.
    if (round == kMaxGetResponses) return kIncompleteStatus;
    const uint8_t getResponse[] = {0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(last & 0xFF)};
    part.clear();
    last = m_helper->transmit(m_reader, getResponse, sizeof(getResponse), part);
    // The rest of the reply is lost: answering the READ BINARY's 61xx would pass the part
    // read as the whole.
    if (last != kOk && !moreData(last)) return last;
    if (!part.isEmpty()) out.append(part);
  }
  return status;
}

}  // namespace vyr::zph::auth
