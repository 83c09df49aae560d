#include "auth/Smartcard/CardOs/TokenScPkiSiemensCardOs.h"

#include <algorithm>
#include <cstdint>

#include "auth/Readers/IReader.h"
#include "auth/Readers/ReaderManager.h"
#include "auth/Smartcard/CardOs/CardOsCommon.h"
#include "auth/Smartcard/CardOs/CardOsOperation.h"
#include "auth/Smartcard/TlvNode.h"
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

constexpr uint8_t kDirectoryId[2] = {0x44, 0x41};

}  // namespace

TokenScPkiSiemensCardOs::TokenScPkiSiemensCardOs(base::Context* context)
    : m_helper(std::make_unique<TokenScHelper>(context)),
      m_readerManager(std::make_unique<ReaderManager>()),
      m_context(context) {}

TokenScPkiSiemensCardOs::~TokenScPkiSiemensCardOs() = default;

IReader* TokenScPkiSiemensCardOs::obtainReader() {
  m_reader.reset(m_readerManager->firstReaderWithCard());
  if (!m_reader) throw ReaderNotPresent("Could not get reader", ZPH_FILE, __LINE__);
  return m_reader.get();
}

bool TokenScPkiSiemensCardOs::silent() const {
  return m_context != nullptr && m_context->getSettings().silent;
}

void TokenScPkiSiemensCardOs::wrap(const QL_string& pin, const SecureBuffer& data,
                                   SecureBuffer& envelope) {
  QL_trace(u"vyr::zph::auth::TokenScPkiSiemensCardOs::wrap", 0);
  try {
    wrapSteps(pin, data, envelope);
  } catch (ExceptionStack& e) {
    throw SmartcardEncryptionFailed(e, "Smartcard PKI wrap operation failed", ZPH_FILE, __LINE__);
  } catch (...) {
    throw SmartcardEncryptionFailed("Unexpected error. Token operation aborted", ZPH_FILE,
                                    __LINE__);
  }
}

void TokenScPkiSiemensCardOs::wrapSteps(const QL_string& pin, const SecureBuffer& data,
                                        SecureBuffer& envelope) {
  IReader* reader = obtainReader();
  SecureBuffer built;
  {
    CardOsOperation operation(m_files, reader, m_context);
    selectApplication();
    if (!silent()) verifyPin(pin);
    Certificate certificate;
    bool read = false;
    if (isCertificateReadable()) {
      readUserCertificate(certificate);
      read = true;
    }
    if (!read) throw SmartcardCertNotFound("Certificate not found", ZPH_FILE, __LINE__);

    SecureBuffer publicKey;
    certificate.getPublicKey(publicKey);
    SecureBuffer chunks;
    int payloadLength = 0;
    unsigned chunkSize = 0;
    int chunkCount = 0;
    int overhead = 0;
    m_helper->rsaWrap(data, publicKey, chunks, &payloadLength, &chunkSize, &chunkCount, &overhead);

    built.resize(chunks.size() + TokenScHelper::kEnvelopeExtra, false);
    cardos::writeLe32(built, TokenScHelper::kVersionOffset, TokenScHelper::kVersion);
    cardos::writeLe32(built, TokenScHelper::kChunkSizeOffset, chunkSize);
    cardos::writeLe32(built, TokenScHelper::kChunkCountOffset, static_cast<uint32_t>(chunkCount));
    cardos::writeLe32(built, TokenScHelper::kOverheadOffset, static_cast<uint32_t>(overhead));
    cardos::writeLe32(built, TokenScHelper::kPayloadLengthOffset,
                      static_cast<uint32_t>(payloadLength));
    cardos::writeLe32(built, TokenScHelper::kKeyReferenceOffset, 0);
    if (!chunks.isEmpty())
      std::copy(chunks.data(), chunks.data() + chunks.size(),
                built.data() + TokenScHelper::kChunksOffset);
  }
  envelope = std::move(built);
}

void TokenScPkiSiemensCardOs::unwrap(const QL_string& pin, SecureBuffer& envelope,
                                     SecureBuffer& data) {
  QL_trace(u"vyr::zph::auth::TokenScPkiSiemensCardOs::unwrap", 0);
  cardos::unwrapGuarded([&] { unwrapSteps(pin, envelope, data); });
}

void TokenScPkiSiemensCardOs::unwrapSteps(const QL_string& pin, SecureBuffer& envelope,
                                          SecureBuffer& data) {
  IReader* reader = obtainReader();
  SecureBuffer opened;
  {
    CardOsOperation operation(m_files, reader, m_context);
    m_helper->checkEnvelope(envelope);
    selectApplication();
    verifyPin(pin);
    decryptEnvelope(envelope, opened);
    cardos::noteReaderName(reader, m_context);
  }
  data = std::move(opened);
}

void TokenScPkiSiemensCardOs::getCertificate(const QL_string& pin, SecureBuffer& der) {
  QL_trace(u"vyr::zph::auth::TokenScPkiSiemensCardOs::getCertificate", 0);
  cardos::getCertificateGuarded([&] { getCertificateSteps(pin, der); });
}

void TokenScPkiSiemensCardOs::getCertificateSteps(const QL_string& pin, SecureBuffer& der) {
  IReader* reader = obtainReader();
  CardOsOperation operation(m_files, reader, m_context);
  selectApplication();
  if (!silent()) verifyPin(pin);
  if (!isCertificateReadable()) return;
  Certificate certificate;
  readUserCertificate(certificate);
  certificate.saveDer(der);
}

bool TokenScPkiSiemensCardOs::changePin(const QL_string& oldPin, const QL_string& newPin) {
  QL_trace(u"vyr::zph::auth::TokenScPkiSiemensCardOs::changePin", 0);
  cardos::changePinGuarded([&] { changePinSteps(oldPin, newPin); });
  return true;
}

void TokenScPkiSiemensCardOs::changePinSteps(const QL_string& oldPin, const QL_string& newPin) {
  cardos::checkNewPin(newPin);
  IReader* reader = obtainReader();
  CardOsOperation operation(m_files, reader, m_context);
  selectApplication();
  statusToError(cardos::sendChangePin(*m_helper, reader, oldPin, newPin), true);
}

int TokenScPkiSiemensCardOs::statusToError(uint16_t status, bool raise) {
  return cardos::statusToError(*m_helper, status, raise);
}

void TokenScPkiSiemensCardOs::selectApplication() {
  QL_trace(u"vyr::zph::auth::TokenScPkiSiemensCardOs::selectApplication", 0);
  cardos::selectApplication(*m_files);
}

int TokenScPkiSiemensCardOs::verifyPin(const QL_string& pin) {
  QL_trace(u"vyr::zph::auth::TokenScPkiSiemensCardOs::verifyPin", 0);
  statusToError(cardos::sendVerifyPin(*m_helper, m_reader.get(), pin), true);
  return 0;
}

void TokenScPkiSiemensCardOs::keyReferenceOrder(unsigned stored, SecureBuffer& out) {
  out.clear();
  auto add = [&out](unsigned reference) {
    const uint8_t byte = static_cast<uint8_t>(reference);
    out.append(&byte, 1);
  };
  if (stored < 256) add(stored);
  add(0x85);
  add(0x82);
  for (unsigned k = 0; k < 256; ++k)
    if (k != stored && k != 0x85 && k != 0x82) add(k);
}

int TokenScPkiSiemensCardOs::setSecurityEnvironment(int keyReference) {
  QL_trace(u"vyr::zph::auth::TokenScPkiSiemensCardOs::setSecurityEnvironment", 0);
  const BYTE apdu[] = {0x00, 0x22, 0x01, 0xB8, 0x03, 0x83, 0x01, static_cast<BYTE>(keyReference)};
  return statusToError(m_helper->transmitStatus(m_reader.get(), apdu, sizeof(apdu)), false);
}

int TokenScPkiSiemensCardOs::decipherChunks(const BYTE* chunks, unsigned chunkSize,
                                            unsigned chunkCount, unsigned payloadLength,
                                            unsigned overhead, SecureBuffer& out) {
  QL_trace(u"vyr::zph::auth::TokenScPkiSiemensCardOs::decipherChunks", 0);
  out.clear();
  for (unsigned i = 0; i < chunkCount; ++i) {
    SecureBuffer apdu;
    if (!cardos::decipherCommand(chunks + static_cast<size_t>(i) * chunkSize, chunkSize, apdu))
      return SmartcardNotCompatible::kCode;
    SecureBuffer reply;
    const int code = statusToError(m_helper->transmit(m_reader.get(), apdu, reply), false);
    if (code != 0) return code;

    // Signed: stored lengths that claim less payload than the chunks before the last gave
    // end the loop here rather than wrap round.
    const bool last = i + 1 == chunkCount;
    const int64_t wanted =
        last ? static_cast<int64_t>(payloadLength) - static_cast<int64_t>(out.size())
             : static_cast<int64_t>(chunkSize) - overhead;
    if (wanted <= 0) break;
    // The plaintext ends the deciphered block; a shorter reply holds no whole block.
    const uint64_t f = static_cast<uint64_t>(wanted);
    if (reply.size() < chunkSize || reply.size() < f + overhead || f > chunkSize) return 0;
    out.append(reply.data() + (chunkSize - f), static_cast<size_t>(f));
  }
  out.resize(payloadLength, true);
  return 0;
}

void TokenScPkiSiemensCardOs::decryptEnvelope(SecureBuffer& envelope, SecureBuffer& data) {
  QL_trace(u"vyr::zph::auth::TokenScPkiSiemensCardOs::decryptEnvelope", 0);
  SecureBuffer order;
  keyReferenceOrder(cardos::readLe32(envelope, TokenScHelper::kKeyReferenceOffset), order);
  const cardos::EnvelopeLayout layout = cardos::envelopeLayout(envelope);
  for (size_t i = 0; i < order.size(); ++i) {
    const int k = order.at(i);
    if (setSecurityEnvironment(k) != 0) continue;
    SecureBuffer payload;
    if (decipherChunks(envelope.data() + TokenScHelper::kChunksOffset, layout.chunkSize,
                       layout.chunkCount, layout.payloadLength, layout.overhead, payload) != 0)
      continue;
    if (!m_helper->stripPayloadHeader(payload, data)) continue;
    cardos::writeLe32(envelope, TokenScHelper::kKeyReferenceOffset, static_cast<uint32_t>(k));
    return;
  }
  throw SmartcardCertNotFound("No certificate found to decrypt user keys", ZPH_FILE, __LINE__);
}

bool TokenScPkiSiemensCardOs::readCertificateDirectory(SecureBuffer& out) {
  QL_trace(u"vyr::zph::auth::TokenScPkiSiemensCardOs::readCertificateDirectory", 0);
  SecureBuffer fci;
  if (statusToError(m_files->select(SecureBuffer(kDirectoryId, 2), 0x00, 0x00, fci), false) != 0)
    return false;
  out.clear();
  const bool transparent = cardos::showsTransparentFile(fci, 6);
  unsigned size = 0;
  if (!transparent || !cardos::fileSizeOf(fci, size)) return true;
  if (size > cardos::kMaxFileSize) return false;
  SecureBuffer read;
  if (!cardos::readPieces(*m_files, size, read)) return false;
  out = std::move(read);
  return true;
}

void TokenScPkiSiemensCardOs::findCertificate(TlvNode& out) {
  QL_trace(u"vyr::zph::auth::TokenScPkiSiemensCardOs::findCertificate", 0);
  SecureBuffer directory;
  if (!readCertificateDirectory(directory))
    throw SmartcardCertNotFound("Certificate list not found on Smartcard", ZPH_FILE, __LINE__);
  parseTlv(directory.data(), directory.size(), out);
  if (out.firstChild() == nullptr)
    throw SmartcardCertNotFound("Certificate not found", ZPH_FILE, __LINE__);
}

void TokenScPkiSiemensCardOs::readUserCertificate(Certificate& out) {
  QL_trace(u"vyr::zph::auth::TokenScPkiSiemensCardOs::readUserCertificate", 0);
  TlvNode directory;
  findCertificate(directory);
  for (const TlvNode* element = &directory; element != nullptr; element = element->next()) {
    // CertificateObject: commonObjectAttributes, commonCertificateAttributes, [1]
    // typeAttributes, then X509CertificateAttributes, its value (a Path) and the Path's path.
    const TlvNode* node = element->firstChild();
    if (node != nullptr) node = node->next();
    if (node != nullptr) node = node->next();
    for (int i = 0; i < 3 && node != nullptr; ++i) node = node->firstChild();
    if (node == nullptr || node->value().size() < 2) break;
    const std::vector<uint8_t>& path = node->value();
    const BYTE fileId[2] = {path[path.size() - 2], path[path.size() - 1]};
    Certificate candidate;
    if (readCertificateFile(fileId, candidate)) {
      candidate.moveTo(out);
      return;
    }
  }
  throw base::AuthCertNotFound("Certificate not found", ZPH_FILE, __LINE__);
}

bool TokenScPkiSiemensCardOs::readCertificateFile(const BYTE fileId[2], Certificate& out) {
  QL_trace(u"vyr::zph::auth::TokenScPkiSiemensCardOs::readCertificateFile", 0);
  const uint8_t path[] = {0x50, 0x15, fileId[0], fileId[1]};
  SecureBuffer fci;
  if (statusToError(m_files->select(SecureBuffer(path, sizeof(path)), 0x08, 0x00, fci), false) != 0)
    return false;
  unsigned size = 0;
  if (!cardos::showsTransparentFile(fci, 6) || !cardos::fileSizeOf(fci, size)) return false;
  if (size > cardos::kMaxFileSize) return false;
  SecureBuffer der;
  for (unsigned offset = 0; offset < size; offset += cardos::kReadPiece) {
    SecureBuffer piece;
    const unsigned length = std::min(cardos::kReadPiece, size - offset);
    m_files->readBinary(static_cast<int>(offset), static_cast<int>(length), piece);
    if (!piece.isEmpty()) der.append(piece);
  }
  size_t offset = 0;
  if (out.loadDer(der, offset) != 0) return false;
  return out.isValidNow() && out.hasKeyUsage(Certificate::kKeyEncipherment);
}

}  // namespace vyr::zph::auth
