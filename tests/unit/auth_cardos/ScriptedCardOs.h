// A CardOS card for the token tests, answering the commands the card classes send as such a
// card does: the PKCS #15 application, files under 50 15 with their file control information,
// a PIN with a retry counter that blocks, RSA keys behind key references, MANAGE SECURITY
// ENVIRONMENT and DECIPHER (the older generation answers the whole RSA block, 5.3 the
// plaintext without its padding) and GET DATA of the version.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "unit/certificates/TestCertificates.h"

namespace cardos_test {

using Bytes = std::vector<uint8_t>;

struct CardFile {
  uint16_t id = 0;  // under 50 15
  Bytes content;
  // The file control information as sent; empty: the generation's usual form for content.
  Bytes fci;
};

struct CardSpec {
  bool newer = false;  // CardOS 5.3
  // GET DATA 01 82 reply, status word included; empty: the generation's version.
  Bytes versionReply;
  Bytes pin;
  int retries = 3;
  std::map<uint8_t, zph::test::Pkey> keys;  // by key reference
  std::vector<CardFile> files;
};

// The usual file control information: size at bytes 4 and 5, 82 01 01 at offset 6 on the older
// generation and at 7 on 5.3.
Bytes usualFci(bool newer, uint16_t id, size_t size);

class ScriptedCardOs {
 public:
  explicit ScriptedCardOs(CardSpec spec) : m_spec(std::move(spec)) {}
  // One command, the reply with its status word. Called from the reader's thread.
  Bytes answer(const Bytes& apdu);

  Bytes pin() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_spec.pin;
  }
  int triesLeft() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tries < 0 ? m_spec.retries : m_tries;
  }

 private:
  Bytes select(const Bytes& apdu);
  Bytes readBinary(const Bytes& apdu);
  Bytes verify(const Bytes& apdu);
  Bytes changeReferenceData(const Bytes& apdu);
  Bytes manageSecurityEnvironment(const Bytes& apdu);
  Bytes decipher(const Bytes& apdu);
  Bytes wrongPin();

  mutable std::mutex m_mutex;
  CardSpec m_spec;
  int m_tries = -1;  // left; -1 until the first VERIFY
  bool m_verified = false;
  bool m_inApplication = false;
  const CardFile* m_selected = nullptr;
  int m_key = -1;
};

}  // namespace cardos_test
