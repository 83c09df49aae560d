#include "auth/Smartcard/CardOs/TokenScPkiCardOs53.h"

#include <cstdint>

#include "auth/Readers/IReader.h"
#include "auth/Readers/ReaderManager.h"
#include "auth/Smartcard/CardOs/CardOsCommon.h"
#include "auth/Smartcard/CardOs/CardOsOperation.h"
#include "auth/Smartcard/TokenScHelper.h"
#include "auth/Smartcard/TokenScIso7816.h"
#include "base/Certificates/Certificate.h"
#include "base/Context.h"
#include "base/Exceptions.h"
#include "framework/QL_trace.h"

namespace vyr::zph::auth {

using base::Certificate;
using base::ExceptionStack;
using base::SecureBuffer;

namespace {

constexpr int kFirstCertificateFile = 0x41;
constexpr int kLastCertificateFile = 0x80;

}  // namespace

TokenScPkiCardOs53::TokenScPkiCardOs53(base::Context* context)
    : m_helper(std::make_unique<TokenScHelper>(context)),
      m_readerManager(std::make_unique<ReaderManager>()),
      m_context(context) {}

TokenScPkiCardOs53::~TokenScPkiCardOs53() = default;

IReader* TokenScPkiCardOs53::obtainReader(const WCHAR* tracedBy) {
  if (!m_reader) m_reader.reset(m_readerManager->firstReaderWithCard());
  if (!m_reader) {
    if (tracedBy != nullptr) QL_trace_message(tracedBy, u"Could not get reader.\n");
    throw ReaderNotPresent("Could not get reader", ZPH_FILE, __LINE__);
  }
  return m_reader.get();
}

bool TokenScPkiCardOs53::silent() const {
  return m_context != nullptr && m_context->getSettings().silent;
}

void TokenScPkiCardOs53::wrap(const QL_string&, const SecureBuffer&, SecureBuffer&) {
  QL_trace(u"vyr::zph::auth::TokenScPkiCardOs53::wrap", 0);
  // Reporting success would leave the caller an envelope it never got.
  throw SmartcardEncryptionFailed("Smartcard PKI wrap operation not supported by this card",
                                  ZPH_FILE, __LINE__);
}

void TokenScPkiCardOs53::unwrap(const QL_string& pin, SecureBuffer& envelope, SecureBuffer& data) {
  QL_trace(u"vyr::zph::auth::TokenScPkiCardOs53::unwrap", 0);
  cardos::unwrapGuarded([&] { unwrapSteps(pin, envelope, data); });
}

void TokenScPkiCardOs53::unwrapSteps(const QL_string& pin, SecureBuffer& envelope,
                                     SecureBuffer& data) {
  const WCHAR* name = u"vyr::zph::auth::TokenScPkiCardOs53::unwrap";
  IReader* reader = obtainReader(name);
  SecureBuffer opened;
  {
    CardOsOperation operation(m_files, reader, m_context);
    m_helper->checkEnvelope(envelope);
    QL_trace_message(name, u"verify pin.\n");
    verifyPin(pin);
    QL_trace_message(name, u"decrypt envelope.\n");
    decrypt_envelope(envelope, opened);
    cardos::noteReaderName(reader, m_context);
  }
  data = std::move(opened);
}

void TokenScPkiCardOs53::getCertificate(const QL_string& pin, SecureBuffer& der) {
  QL_trace(u"vyr::zph::auth::TokenScPkiCardOs53::getCertificate", 0);
  cardos::getCertificateGuarded([&] { getCertificateSteps(pin, der); });
}

void TokenScPkiCardOs53::getCertificateSteps(const QL_string& pin, SecureBuffer& der) {
  IReader* reader = obtainReader();
  CardOsOperation operation(m_files, reader, m_context);
  selectApplication();
  if (!silent()) verifyPin(pin);
  for (int n = kFirstCertificateFile; n <= kLastCertificateFile; ++n) {
    Certificate certificate;
    if (readCertificate(certificate, n)) {
      certificate.saveDer(der);
      return;
    }
  }
}

bool TokenScPkiCardOs53::changePin(const QL_string& oldPin, const QL_string& newPin) {
  QL_trace(u"vyr::zph::auth::TokenScPkiCardOs53::changePin", 0);
  cardos::changePinGuarded([&] { changePinSteps(oldPin, newPin); });
  return true;
}

void TokenScPkiCardOs53::changePinSteps(const QL_string& oldPin, const QL_string& newPin) {
  cardos::checkNewPin(newPin);
  IReader* reader = obtainReader();
  CardOsOperation operation(m_files, reader, m_context);
  selectApplication();
  if (oldPin.length() > cardos::kMaxPinLength || newPin.length() > cardos::kMaxPinLength)
    throw SmartcardInvalidPin("Invalid PIN data", ZPH_FILE, __LINE__);
  statusToError(cardos::sendChangePin(*m_helper, reader, oldPin, newPin), true);
}

int TokenScPkiCardOs53::statusToError(uint16_t status, bool raise) {
  return cardos::statusToError(*m_helper, status, raise);
}

void TokenScPkiCardOs53::selectApplication() {
  QL_trace(u"vyr::zph::auth::TokenScPkiCardOs53::selectApplication", 0);
  cardos::selectApplication(*m_files);
}

int TokenScPkiCardOs53::verifyPin(const QL_string& pin) {
  QL_trace(u"vyr::zph::auth::TokenScPkiCardOs53::verifyPin", 0);
  statusToError(cardos::sendVerifyPin(*m_helper, m_reader.get(), pin), true);
  return 0;
}

int TokenScPkiCardOs53::set_mse(int keyReference) {
  const WCHAR* name = u"vyr::zph::auth::TokenScPkiCardOs53::set_mse";
  QL_trace(name, 0);
  const BYTE apdu[] = {0x00, 0x22, 0x41, 0xB8, 0x03, 0x84, 0x01, static_cast<BYTE>(keyReference)};
  const uint16_t status = m_helper->transmitStatus(m_reader.get(), apdu, sizeof(apdu));
  if (!cardos::succeeded(status)) QL_trace_message(name, u"failed sw = 0x%04x.\n", status);
  return statusToError(status, false);
}

int TokenScPkiCardOs53::decrypt_cryptogram(const BYTE* chunks, unsigned chunkSize,
                                           unsigned chunkCount, unsigned payloadLength, unsigned,
                                           SecureBuffer& out) {
  QL_trace(u"vyr::zph::auth::TokenScPkiCardOs53::decrypt_cryptogram", 0);
  out.clear();
  if (chunkSize != 128 && chunkSize != 256)
    throw SmartcardNotCompatible("Smartcard can not decrypt presented cryptogram", ZPH_FILE,
                                 __LINE__);
  for (unsigned i = 0; i < chunkCount; ++i) {
    SecureBuffer apdu;
    cardos::decipherCommand(chunks + static_cast<size_t>(i) * chunkSize, chunkSize, apdu);
    SecureBuffer reply;
    const int code = statusToError(m_helper->transmit(m_reader.get(), apdu, reply), false);
    if (code != 0) return code;
    if (!reply.isEmpty()) out.append(reply);
  }
  out.resize(payloadLength, true);
  return 0;
}

void TokenScPkiCardOs53::decrypt_envelope(SecureBuffer& envelope, SecureBuffer& data) {
  const WCHAR* name = u"vyr::zph::auth::TokenScPkiCardOs53::decrypt_envelope";
  QL_trace(name, 0);
  const cardos::EnvelopeLayout layout = cardos::envelopeLayout(envelope);
  for (int k = 0; k < 256; ++k) {
    if (set_mse(k) != 0) {
      QL_trace_message(name, u"set_mse failed i = %d.\n", k);
      continue;
    }
    SecureBuffer payload;
    if (decrypt_cryptogram(envelope.data() + TokenScHelper::kChunksOffset, layout.chunkSize,
                           layout.chunkCount, layout.payloadLength, layout.overhead,
                           payload) != 0) {
      QL_trace_message(name, u"decrypt_cryptogram failed i = %d.\n", k);
      continue;
    }
    if (!m_helper->stripPayloadHeader(payload, data)) continue;
    cardos::writeLe32(envelope, TokenScHelper::kKeyReferenceOffset, static_cast<uint32_t>(k));
    return;
  }
  throw SmartcardCertNotFound("No certificate found to decrypt user keys", ZPH_FILE, __LINE__);
}

bool TokenScPkiCardOs53::readCertificate(Certificate& out, int fileNumber) {
  QL_trace(u"vyr::zph::auth::TokenScPkiCardOs53::readCertificate", 0);
  const uint8_t path[] = {0x50, 0x15, 0x45, static_cast<uint8_t>(fileNumber)};
  SecureBuffer fci;
  if (statusToError(m_files->select(SecureBuffer(path, sizeof(path)), 0x08, 0x00, fci), false) != 0)
    return false;
  if (!cardos::showsTransparentFile(fci, 6) && !cardos::showsTransparentFile(fci, 7)) return false;
  // The DER header 30 82 and a two-byte length give the whole file's size.
  SecureBuffer header;
  m_files->readBinary(0, 4, header);
  if (header.size() < 4) return false;
  const unsigned total = static_cast<unsigned>(header.at(2)) * 256 + header.at(3) + 4;
  if (total > cardos::kMaxFileSize) return false;
  SecureBuffer der;
  if (!cardos::readPieces(*m_files, total, der)) return false;
  size_t offset = 0;
  return out.loadDer(der, offset) == 0;
}

}  // namespace vyr::zph::auth
