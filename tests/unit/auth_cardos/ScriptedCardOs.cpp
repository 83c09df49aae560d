/*
 * Plays a CardOS smartcard in memory, so that token code can run against it without hardware. Each
 * command enters through answer(), which takes the lock, picks a handler by the instruction byte
 * and returns reply data followed by a two-byte status word. The handlers share state as a real
 * card would: a SELECT sets the file that READ BINARY reads, while DECIPHER needs both a verified
 * PIN and a key chosen beforehand by MANAGE SECURITY ENVIRONMENT. The spec's newer flag switches
 * the version reply, the file control information, the key selection bytes and whether DECIPHER
 * strips the padding.
 */
#include "ScriptedCardOs.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>

namespace cardos_test {

namespace {

const Bytes kOk{0x90, 0x00};
const Bytes kApplicationId{0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};

Bytes status(uint16_t sw) { return Bytes{static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)}; }

Bytes withStatus(Bytes data, uint16_t sw) {
  data.push_back(static_cast<uint8_t>(sw >> 8));
  data.push_back(static_cast<uint8_t>(sw));
  return data;
}

// The raw RSA block of a ciphertext under the key, or empty when it cannot be had.
Bytes rawDecrypt(const zph::test::Pkey& key, const uint8_t* block, size_t length) {
  // The first EVP_PKEY_decrypt call only asks for the buffer size, the second does the work and
  // may lower outLength. A failure at either step leaves the result empty, which decipher()
  // notices by comparing its size with the modulus.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  Bytes out;
  size_t outLength = 0;
  if (ctx != nullptr && EVP_PKEY_decrypt_init(ctx) > 0 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0 &&
      EVP_PKEY_decrypt(ctx, nullptr, &outLength, block, length) > 0) {
    out.resize(outLength);
    if (EVP_PKEY_decrypt(ctx, out.data(), &outLength, block, length) > 0)
      out.resize(outLength);
    else
      out.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// PKCS #1 v1.5 type 2 padding taken off; false when the block does not carry it.
bool unpad(const Bytes& block, Bytes& plain) {
  // The shortest valid block has 11 bytes: 00 02, eight nonzero padding bytes and the 00
  // separator.
  if (block.size() < 11 || block[0] != 0x00 || block[1] != 0x02) return false;
  size_t at = 2;
  while (at < block.size() && block[at] != 0x00) ++at;
  // Padding starts at index 2, so a separator before index 10 means fewer than eight padding
  // bytes.
  if (at == block.size() || at < 10) return false;
  plain.assign(block.begin() + static_cast<long>(at) + 1, block.end());
  return true;
}

}  // namespace

Bytes usualFci(bool newer, uint16_t id, size_t size) {
  Bytes fci{0x62, 0x00, 0x80, 0x02, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  if (newer) fci.push_back(0x00);  // 5.3 lists the descriptor one byte later
  fci.insert(fci.end(), {0x82, 0x01, 0x01, 0x83, 0x02, static_cast<uint8_t>(id >> 8),
                         static_cast<uint8_t>(id)});
  // The length byte counts what follows the two-byte header, so it can be set only once all bytes
  // are in: 11 for the older form, 12 for the newer one.
  fci[1] = static_cast<uint8_t>(fci.size() - 2);
  return fci;
}

Bytes ScriptedCardOs::answer(const Bytes& apdu) {
  // The handlers below run with this lock held and must not call pin() or triesLeft(), because
  // std::mutex cannot be locked twice by one thread.
  std::lock_guard<std::mutex> lock(m_mutex);
  // The first command of any kind fills the counter from the spec.
  if (m_tries < 0) m_tries = m_spec.retries;
  // The handlers read bytes 2 and 3 without a check of their own and rely on this minimum of four.
  if (apdu.size() < 4 || apdu[0] != 0x00) return status(0x6E00);
  switch (apdu[1]) {
    case 0xA4:
      return select(apdu);
    case 0xB0:
      return readBinary(apdu);
    case 0x20:
      return verify(apdu);
    case 0x24:
      return changeReferenceData(apdu);
    case 0x22:
      return manageSecurityEnvironment(apdu);
    case 0x2A:
      return decipher(apdu);
    case 0xCA:
      if (apdu[2] != 0x01 || apdu[3] != 0x82) return status(0x6A88);
      if (!m_spec.versionReply.empty()) return m_spec.versionReply;
      return withStatus(Bytes{0xC9, static_cast<uint8_t>(m_spec.newer ? 3 : 2)}, 0x9000);
    default:
      return status(0x6D00);
  }
}

Bytes ScriptedCardOs::select(const Bytes& apdu) {
  // A trailing Le byte is allowed here, hence the comparison with less-than.
  if (apdu.size() < 5 || apdu.size() < 5u + apdu[4]) return status(0x6700);
  const Bytes id(apdu.begin() + 5, apdu.begin() + 5 + apdu[4]);
  const uint8_t p1 = apdu[2];
  // Cleared before the lookup, so that after a SELECT that finds nothing READ BINARY answers 6986
  // and does not read the previous file.
  m_selected = nullptr;
  if (p1 == 0x04) {
    if (id != kApplicationId) return status(0x6A82);
    m_inApplication = true;
    return withStatus(Bytes{0x6F, 0x0E, 0x84, 0x0C}, 0x9000);
  }
  uint16_t fileId = 0;
  // Selection by bare file id works only once the application has been selected. The path form
  // below, which starts with 50 15, works without it.
  if (p1 == 0x00 && id.size() == 2 && m_inApplication) {
    fileId = static_cast<uint16_t>(id[0] << 8 | id[1]);
  } else if (p1 == 0x08 && id.size() == 4 && id[0] == 0x50 && id[1] == 0x15) {
    fileId = static_cast<uint16_t>(id[2] << 8 | id[3]);
  } else {
    return status(0x6A82);
  }
  for (const CardFile& file : m_spec.files) {
    if (file.id != fileId) continue;
    // Points into m_spec.files, so that vector must not change while the card is in use.
    m_selected = &file;
    const Bytes fci =
        file.fci.empty() ? usualFci(m_spec.newer, file.id, file.content.size()) : file.fci;
    return withStatus(fci, 0x9000);
  }
  return status(0x6A82);
}

Bytes ScriptedCardOs::readBinary(const Bytes& apdu) {
  if (apdu.size() != 5) return status(0x6700);
  if (apdu[2] & 0x80) return status(0x6A81);  // no short file ids on this card
  if (m_selected == nullptr) return status(0x6986);
  const size_t offset = static_cast<size_t>(apdu[2]) << 8 | apdu[3];
  // An Le of 0 asks for 256 bytes.
  const size_t wanted = apdu[4] == 0 ? 256 : apdu[4];
  const Bytes& content = m_selected->content;
  if (offset >= content.size()) return status(0x6B00);
  const size_t n = std::min(wanted, content.size() - offset);
  Bytes data(content.begin() + static_cast<long>(offset),
             content.begin() + static_cast<long>(offset + n));
  // A read past the end still returns what there is, but with 6282: asking for 254 bytes of a
  // 100-byte file gives 100 bytes and that warning.
  return withStatus(data, n == wanted ? 0x9000 : 0x6282);
}

Bytes ScriptedCardOs::wrongPin() {
  m_verified = false;
  if (m_tries > 0) --m_tries;
  // The tries left sit in the low four bits: with three retries, the first wrong PIN answers 63C2.
  // A retry count above 15 would spill into the other bits.
  return status(static_cast<uint16_t>(0x63C0 | m_tries));
}

Bytes ScriptedCardOs::verify(const Bytes& apdu) {
  if (apdu.size() < 5 || apdu.size() != 5u + apdu[4]) return status(0x6700);
  // Checked before the PIN is compared, so a blocked card refuses the right PIN too.
  if (m_tries == 0) return status(0x6900);
  const Bytes pin(apdu.begin() + 5, apdu.end());
  if (pin != m_spec.pin) return wrongPin();
  m_tries = m_spec.retries;
  m_verified = true;
  return kOk;
}

Bytes ScriptedCardOs::changeReferenceData(const Bytes& apdu) {
  if (apdu.size() < 5 || apdu.size() != 5u + apdu[4]) return status(0x6700);
  if (m_tries == 0) return status(0x6900);
  const Bytes data(apdu.begin() + 5, apdu.end());
  // The data holds the old PIN and the new one with no separator, so the stored PIN's length marks
  // the split: with 1234 stored, 12345678 sets 5678.
  const size_t oldLength = m_spec.pin.size();
  if (data.size() < oldLength || !std::equal(m_spec.pin.begin(), m_spec.pin.end(), data.begin()))
    return wrongPin();
  m_spec.pin.assign(data.begin() + static_cast<long>(oldLength), data.end());
  m_tries = m_spec.retries;
  return kOk;
}

Bytes ScriptedCardOs::manageSecurityEnvironment(const Bytes& apdu) {
  const uint8_t p1 = m_spec.newer ? 0x41 : 0x01;
  const uint8_t tag = m_spec.newer ? 0x84 : 0x83;
  if (apdu.size() != 8 || apdu[2] != p1 || apdu[3] != 0xB8 || apdu[4] != 0x03 || apdu[5] != tag ||
      apdu[6] != 0x01)
    return status(0x6A86);
  // Dropped before the lookup, so an unknown reference leaves no key selected and a later DECIPHER
  // answers 6985.
  m_key = -1;
  if (m_spec.keys.count(apdu[7]) == 0) return status(0x6A88);
  m_key = apdu[7];
  return kOk;
}

Bytes ScriptedCardOs::decipher(const Bytes& apdu) {
  if (apdu[2] != 0x80 || apdu[3] != 0x86) return status(0x6A86);
  size_t lc = 0;
  size_t dataAt = 0;
  size_t leLength = 0;
  // A zero in the length position marks an extended length: two length bytes follow and Le takes
  // two bytes as well. Otherwise one byte each is used.
  if (apdu.size() > 7 && apdu[4] == 0x00) {
    lc = static_cast<size_t>(apdu[5]) << 8 | apdu[6];
    dataAt = 7;
    leLength = 2;
  } else if (apdu.size() > 5) {
    lc = apdu[4];
    dataAt = 5;
    leLength = 1;
  }
  // If neither form matched, lc is still 0 and the first test ends the check before apdu[dataAt]
  // is read. The first data byte must be the 00 that precedes the ciphertext.
  if (lc < 2 || apdu.size() != dataAt + lc + leLength || apdu[dataAt] != 0x00)
    return status(0x6700);
  if (!m_verified) return status(0x6982);
  if (m_key < 0) return status(0x6985);
  const zph::test::Pkey& key = m_spec.keys.at(static_cast<uint8_t>(m_key));
  const size_t modulus = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  const uint8_t* block = apdu.data() + dataAt + 1;
  // The length includes that leading byte, so a 128-byte modulus needs an lc of 129.
  if (lc - 1 != modulus) return status(0x6A80);
  Bytes raw = rawDecrypt(key, block, modulus);
  if (raw.size() != modulus) return status(0x6A80);
  if (!m_spec.newer) return withStatus(raw, 0x9000);
  Bytes plain;
  if (!unpad(raw, plain)) return status(0x6A80);
  return withStatus(plain, 0x9000);
}

}  // namespace cardos_test
