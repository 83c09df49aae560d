#include "auth/Smartcard/CardOs/CardOSShim.h"

#include "auth/Readers/IReader.h"
#include "auth/Readers/ReaderManager.h"
#include "auth/Smartcard/CardOs/CardOsCommon.h"
#include "auth/Smartcard/CardOs/TokenScPkiCardOs53.h"
#include "auth/Smartcard/CardOs/TokenScPkiSiemensCardOs.h"
#include "auth/Smartcard/TokenScHelper.h"
#include "base/Exceptions.h"
#include "framework/QL_trace.h"

namespace vyr::zph::auth {

using base::SecureBuffer;

namespace {

// GET DATA of the card's version: the second byte is 3 on CardOS 5.3.
constexpr BYTE kGetVersion[] = {0x00, 0xCA, 0x01, 0x82, 0x00};
constexpr uint8_t kVersion53 = 3;

// Ends the version query's transaction on every path.
class Transaction {
 public:
  explicit Transaction(IReader* reader) : m_reader(reader) { m_reader->beginTransaction(); }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    try {
      m_reader->endTransaction();
    } catch (...) {
      QL_trace_message(u"vyr::zph::auth::CardOSShim::getToken",
                       u"ending the transaction failed, ignoring.\n");
    }
  }

 private:
  IReader* m_reader;
};

bool isCardOs53(IReader* reader, base::Context* context) {
  try {
    TokenScHelper helper(context);
    Transaction transaction(reader);
    SecureBuffer reply;
    const uint16_t status = helper.transmit(reader, kGetVersion, sizeof(kGetVersion), reply);
    return status == cardos::kOk && reply.size() >= 2 && reply.at(1) == kVersion53;
  } catch (...) {
    // A card that cannot answer the query is taken for the older generation.
    QL_trace_message(u"vyr::zph::auth::CardOSShim::getToken",
                     u"the version query failed, taking an older card.\n");
    return false;
  }
}

}  // namespace

CardOSShim::CardOSShim(base::Context* context) : m_context(context) {}

CardOSShim::~CardOSShim() = default;

ITokenScPki* CardOSShim::getToken() {
  QL_trace(u"vyr::zph::auth::CardOSShim::getToken", 0);
  if (m_token) return m_token.get();
  ReaderManager readers;
  std::unique_ptr<IReader> reader(readers.firstReaderWithCard());
  if (!reader) throw ReaderNotPresent("Could not get reader", ZPH_FILE, __LINE__);
  const bool newer = isCardOs53(reader.get(), m_context);
  reader.reset();
  if (newer)
    m_token = std::make_unique<TokenScPkiCardOs53>(m_context);
  else
    m_token = std::make_unique<TokenScPkiSiemensCardOs>(m_context);
  return m_token.get();
}

void CardOSShim::wrap(const QL_string& pin, const SecureBuffer& data, SecureBuffer& envelope) {
  QL_trace(u"vyr::zph::auth::CardOSShim::wrap", 0);
  getToken()->wrap(pin, data, envelope);
}

void CardOSShim::unwrap(const QL_string& pin, SecureBuffer& envelope, SecureBuffer& data) {
  QL_trace(u"vyr::zph::auth::CardOSShim::unwrap", 0);
  getToken()->unwrap(pin, envelope, data);
}

void CardOSShim::getCertificate(const QL_string& pin, SecureBuffer& der) {
  QL_trace(u"vyr::zph::auth::CardOSShim::getCertificate", 0);
  getToken()->getCertificate(pin, der);
}

bool CardOSShim::changePin(const QL_string& oldPin, const QL_string& newPin) {
  QL_trace(u"vyr::zph::auth::CardOSShim::changePin", 0);
  return getToken()->changePin(oldPin, newPin);
}

}  // namespace vyr::zph::auth
