/*
 * Issues certificates from a test CA and turns them into a card description. The constructor makes
 * the CA, addUser makes each user's key and certificate under it and stores the entry, and
 * description() lays the stored entries out as files and keys. The generation fixed at
 * construction decides the file ids, the version data and whether a certificate directory is
 * written. Each description is built afresh from the current state, so users or a PIN set later
 * show only in descriptions taken later.
 */
#include "CardMaker.h"

#include <openssl/x509.h>

#include <stdexcept>

namespace zph::cards {

const Bytes kPkcs15Aid{0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};

namespace {

constexpr uint16_t kMf = 0x3F00;
constexpr uint16_t kApplication = 0x5015;
constexpr uint16_t kDirectory = 0x4441;

// DER tag, length and value (lengths up to 65535).
Bytes tlv(uint8_t tag, const Bytes& value) {
  // A length below 128 is one byte; a longer one follows a byte telling how many length bytes
  // come: 127 gives 7F, 200 gives 81 C8 and 300 gives 82 01 2C.
  Bytes out{tag};
  const size_t n = value.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes privateKeyDer(const zph::test::Pkey& key) {
  unsigned char* der = nullptr;
  const int n = i2d_PrivateKey(key.get(), &der);
  if (n <= 0) throw std::runtime_error("card maker: private key encoding");
  Bytes out(der, der + n);
  // OpenSSL allocated this buffer because der was null. It holds a private key, so it is wiped as
  // well as freed once copied.
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return out;
}

}  // namespace

CardMaker::CardMaker(CardGeneration generation, std::string caName) : m_generation(generation) {
  zph::test::CertProfile profile;
  profile.commonName = std::move(caName);
  profile.ca = true;
  profile.keyUsage = 0x04 | 0x02;
  profile.key = zph::test::rsaKey(2048);
  profile.notAfterOffset = 10 * 365 * 86400;
  m_ca = zph::test::makeCertificate(profile);
}

CardMaker& CardMaker::setPin(const std::string& text, int tries) {
  m_pin = text;
  m_tries = tries;
  return *this;
}

CardMaker& CardMaker::setOlderVersion(Bytes data) {
  m_hasOlderVersion = true;
  m_olderVersion = std::move(data);
  return *this;
}

const CardEntry& CardMaker::addUser(const CardUser& user) {
  if (user.bits != 1024 && user.bits != 1536 && user.bits != 2048)
    throw std::invalid_argument("card maker: a card key is 1024, 1536 or 2048 bits");
  const size_t index = m_entries.size();
  if (m_generation == CardGeneration::Newer && index >= 0x40)
    throw std::invalid_argument("card maker: the newer card holds 64 certificates");
  // The simulator picks a key by its reference alone, so two entries may not share one. CardUser
  // defaults to 82, so a second user needs its own value. These checks come before the serial is
  // taken, so a refused user changes nothing.
  for (const CardEntry& e : m_entries)
    if (e.user.keyReference == user.keyReference)
      throw std::invalid_argument("card maker: a key reference twice");
  zph::test::CertProfile profile;
  profile.commonName = user.commonName;
  profile.serial = m_serial++;
  profile.emails = {user.email};
  profile.notBeforeOffset = user.notBeforeOffset;
  profile.notAfterOffset = user.notAfterOffset;
  profile.keyUsage = user.keyEncipherment ? 0x80 | 0x20 : 0x80;
  profile.ocspUrl = user.ocspUrl;
  profile.key = zph::test::rsaKey(user.bits);
  CardEntry entry;
  entry.user = user;
  entry.certificate = zph::test::makeCertificate(profile, &m_ca);
  // The file id follows the order of adding: the third user (index 2) gets 4543 on the newer card
  // and 4303 on the older.
  entry.fileId = static_cast<uint16_t>(m_generation == CardGeneration::Newer ? 0x4541 + index
                                                                             : 0x4301 + index);
  m_entries.push_back(std::move(entry));
  return m_entries.back();
}

Bytes CardMaker::certificateDirectory() const {
  Bytes directory;
  uint8_t id = 1;
  for (const CardEntry& e : m_entries) {
    const std::string label = e.user.commonName;
    // The path is absolute, from the MF down: the first certificate of the older card gives 3F 00
    // 50 15 43 01.
    const Bytes path{0x3F,
                     0x00,
                     0x50,
                     0x15,
                     static_cast<uint8_t>(e.fileId >> 8),
                     static_cast<uint8_t>(e.fileId)};
    // CertificateObject: commonObjectAttributes (label), commonCertificateAttributes (iD),
    // typeAttributes [1] X509CertificateAttributes with the value as a Path.
    const Bytes object = tlv(0x30, concat({tlv(0x30, tlv(0x0C, Bytes(label.begin(), label.end()))),
                                           tlv(0x30, tlv(0x04, Bytes{id++})),
                                           tlv(0xA1, tlv(0x30, tlv(0x30, tlv(0x04, path))))}));
    directory.insert(directory.end(), object.begin(), object.end());
  }
  // The file is larger than its objects, as on a card: zeros after them end the list.
  directory.resize(directory.size() + 16, 0);
  return directory;
}

CardDescription CardMaker::description() const {
  CardDescription d;
  const bool newer = m_generation == CardGeneration::Newer;
  d.generation = m_generation;
  d.atr = {0x3B, 0xD2, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x58, 0xC9, 0x01, 0x14};
  // The newer card differs in two bytes of the answer to reset and has fixed version data;
  // anything given to setOlderVersion is used for the older card only.
  if (newer) {
    d.atr[9] = 0x03;
    d.atr[10] = 0x16;
    d.hasVersion = true;
    d.version = {0xC9, 0x03};
  } else if (m_hasOlderVersion) {
    d.hasVersion = true;
    d.version = m_olderVersion;
  }
  d.setPin(m_pin, m_tries);
  d.addDf({kMf});
  // The value is 14 bytes of identifier object and 6 of label object, so the file starts 61 14 4F
  // 0C.
  d.addEf({kMf, 0x2F00},
          tlv(0x61, concat({tlv(0x4F, kPkcs15Aid), tlv(0x50, Bytes{'C', 'A', 'R', 'D'})})));
  d.addDf({kMf, kApplication}, kPkcs15Aid);
  // Only the older card gets the directory, whose paths must match the file ids used for the
  // certificates below.
  if (!newer) d.addEf({kMf, kApplication, kDirectory}, certificateDirectory());
  for (const CardEntry& e : m_entries) {
    d.addEf({kMf, kApplication, e.fileId}, e.certificate.der());
    d.addKey(e.user.keyReference, privateKeyDer(e.certificate.key));
  }
  return d;
}

}  // namespace zph::cards
