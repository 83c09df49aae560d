// Cards for tests and the demo: a test CA, and for each user an RSA key and an X.509
// certificate the CA signs, laid out as a card of either generation would hold them. The older
// card lists its certificates in the PKCS #15 certificate directory 44 41 of the application
// 50 15, their files being 50 15 43 nn; the newer card keeps them in the files 50 15 45 41 on.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "CardDescription.h"
#include "unit/certificates/TestCertificates.h"

namespace zph::cards {

extern const Bytes kPkcs15Aid;

struct CardUser {
  std::string commonName = "Card User";
  std::string email = "card.user@example.test";
  int bits = 1024;  // 1024, 1536 or 2048
  bool keyEncipherment = true;
  // Validity in seconds from now; a notAfter in the past makes an expired certificate.
  int64_t notBeforeOffset = -3600;
  int64_t notAfterOffset = 365 * 86400;
  std::string ocspUrl;  // the responder in the authority information access when set
  uint8_t keyReference = 0x82;
};

struct CardEntry {
  CardUser user;
  zph::test::TestCert certificate;  // with its private key
  uint16_t fileId = 0;              // the certificate's file in 50 15
};

class CardMaker {
 public:
  explicit CardMaker(CardGeneration generation, std::string caName = "Card Test CA");

  CardMaker& setPin(const std::string& text, int tries);
  // The older card's GET DATA 01 82 answer: 6A88 when never set.
  CardMaker& setOlderVersion(Bytes data);
  // Makes the user's key and certificate and puts both on the card.
  const CardEntry& addUser(const CardUser& user);

  const zph::test::TestCert& ca() const { return m_ca; }
  const std::deque<CardEntry>& entries() const { return m_entries; }
  CardDescription description() const;
  // The PKCS #15 certificate directory the older card holds (also for tests that change it).
  Bytes certificateDirectory() const;

 private:
  CardGeneration m_generation;
  zph::test::TestCert m_ca;
  std::deque<CardEntry> m_entries;  // a deque: what addUser answered stays where it is
  std::string m_pin = "1234";
  int m_tries = 3;
  bool m_hasOlderVersion = false;
  Bytes m_olderVersion;
  int64_t m_serial = 100;
};

}  // namespace zph::cards
