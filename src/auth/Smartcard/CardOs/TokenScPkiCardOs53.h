// The token of CardOS 5.3 cards. It finds the card on its first operation and keeps using
// that reader. The card deciphers to the plaintext without its padding, keeps its
// certificates in the files 50 15 45 41 to 45 80, and offers no wrap.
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
class TokenScHelper;
class TokenScIso7816;

class TokenScPkiCardOs53 : public ITokenScPki {
 public:
  // The context is not owned and must outlive the token.
  explicit TokenScPkiCardOs53(base::Context* context);
  TokenScPkiCardOs53(const TokenScPkiCardOs53&) = delete;
  TokenScPkiCardOs53& operator=(const TokenScPkiCardOs53&) = delete;
  ~TokenScPkiCardOs53() override;

  int getType() override { return 2; }
  int getVersion() override { return 1; }
  // This card cannot seal data: raises SmartcardEncryptionFailed, the envelope unchanged.
  void wrap(const QL_string& pin, const base::SecureBuffer& data,
            base::SecureBuffer& envelope) override;
  using ITokenScPki::unwrap;
  void unwrap(const QL_string& pin, base::SecureBuffer& envelope,
              base::SecureBuffer& data) override;
  void getCertificate(const QL_string& pin, base::SecureBuffer& der) override;
  bool changePin(const QL_string& oldPin, const QL_string& newPin) override;

  virtual int statusToError(uint16_t status, bool raise);
  virtual void selectApplication();
  virtual int verifyPin(const QL_string& pin);
  virtual int set_mse(int keyReference);
  // Chunks of 128 or 256 bytes only; others raise SmartcardNotCompatible.
  virtual int decrypt_cryptogram(const BYTE* chunks, unsigned chunkSize, unsigned chunkCount,
                                 unsigned payloadLength, unsigned overhead,
                                 base::SecureBuffer& out);
  virtual void decrypt_envelope(base::SecureBuffer& envelope, base::SecureBuffer& data);
  // The certificate file 50 15 45 fileNumber.
  virtual bool readCertificate(base::Certificate& out, int fileNumber);
  virtual bool isCertificateReadable() { return true; }

 private:
  // The reader of the first operation, kept for the later ones. tracedBy, when given, traces
  // a reader that cannot be had.
  IReader* obtainReader(const WCHAR* tracedBy = nullptr);
  bool silent() const;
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
