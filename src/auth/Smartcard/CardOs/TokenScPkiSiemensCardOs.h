// The token of CardOS cards before version 5.3. Each operation finds the card anew, holds it in
// one transaction, and talks ISO 7816-4 to the PKCS #15 application: the PIN, the certificate
// that the directory file 44 41 points to, and the card key that deciphers the envelope.
#pragma once

#include <memory>

#include "auth/ITokenScPki.h"
#include "platform/win32.h"

namespace vyr::zph::base {
class Certificate;
class Context;
}  // namespace vyr::zph::base

namespace vyr::zph::auth {

class IReader;
class ReaderManager;
class TlvNode;
class TokenScHelper;
class TokenScIso7816;

class TokenScPkiSiemensCardOs : public ITokenScPki {
 public:
  // The context is not owned and must outlive the token.
  explicit TokenScPkiSiemensCardOs(base::Context* context);
  TokenScPkiSiemensCardOs(const TokenScPkiSiemensCardOs&) = delete;
  TokenScPkiSiemensCardOs& operator=(const TokenScPkiSiemensCardOs&) = delete;
  ~TokenScPkiSiemensCardOs() override;

  int getType() override { return 2; }
  int getVersion() override { return 1; }
  void wrap(const QL_string& pin, const base::SecureBuffer& data,
            base::SecureBuffer& envelope) override;
  using ITokenScPki::unwrap;
  void unwrap(const QL_string& pin, base::SecureBuffer& envelope,
              base::SecureBuffer& data) override;
  void getCertificate(const QL_string& pin, base::SecureBuffer& der) override;
  bool changePin(const QL_string& oldPin, const QL_string& newPin) override;

  // The smartcard error code of a status word (0 for success), raised when raise is set.
  virtual int statusToError(uint16_t status, bool raise);
  virtual void selectApplication();
  virtual int verifyPin(const QL_string& pin);
  // One byte per key reference to try: the stored one (below 256), 0x85, 0x82, then the rest.
  virtual void keyReferenceOrder(unsigned stored, base::SecureBuffer& out);
  virtual int setSecurityEnvironment(int keyReference);
  // The payload of the chunks into out; a non-zero result is the card's refusal.
  virtual int decipherChunks(const BYTE* chunks, unsigned chunkSize, unsigned chunkCount,
                             unsigned payloadLength, unsigned overhead, base::SecureBuffer& out);
  virtual void decryptEnvelope(base::SecureBuffer& envelope, base::SecureBuffer& data);
  virtual bool readCertificateFile(const BYTE fileId[2], base::Certificate& out);
  virtual bool readCertificateDirectory(base::SecureBuffer& out);
  virtual void findCertificate(TlvNode& out);
  virtual void readUserCertificate(base::Certificate& out);
  virtual bool isCertificateReadable() { return true; }

 private:
  // A new reader for each operation; the one it replaces is destroyed.
  IReader* obtainReader();
  bool silent() const;
  void wrapSteps(const QL_string& pin, const base::SecureBuffer& data,
                 base::SecureBuffer& envelope);
  void unwrapSteps(const QL_string& pin, base::SecureBuffer& envelope, base::SecureBuffer& data);
  void getCertificateSteps(const QL_string& pin, base::SecureBuffer& der);
  void changePinSteps(const QL_string& oldPin, const QL_string& newPin);

  std::unique_ptr<TokenScHelper> m_helper;
  std::unique_ptr<TokenScIso7816> m_files;  // only during an operation
  std::unique_ptr<ReaderManager> m_readerManager;
  std::unique_ptr<IReader> m_reader;
  base::Context* m_context;
};

}  // namespace vyr::zph::auth
