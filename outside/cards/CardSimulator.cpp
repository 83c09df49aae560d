/*
 * Plays a card by answering command APDUs from a description. command() decodes the bytes and
 * dispatches on the instruction; a handler answers with a bare status word or passes data to
 * reply(), which may leave a remainder for getResponse(). The selected file and key, the verified
 * PIN and the waiting data carry over between commands until power or reset clears them.
 * Deciphering therefore needs a key selected first and, if the card has a PIN, a successful verify
 * or PIN change. One mutex guards this state; the private handlers run with it held and must not
 * call the public methods that lock it again.
 */
#include "CardSimulator.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <stdexcept>

namespace zph::cards {

namespace {

constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kPinBlocked = 0x6900;
constexpr uint16_t kNotVerified = 0x6982;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kWrongParameters = 0x6A86;
constexpr uint16_t kNotFound = 0x6A88;
constexpr uint16_t kNoCurrentEf = 0x6986;
// Answers both a GET RESPONSE with nothing waiting and a decipher with no key selected.
constexpr uint16_t kNoResponse = 0x6985;
constexpr uint16_t kFunctionNotSupported = 0x6A81;
constexpr uint16_t kFileNotFound = 0x6A82;
constexpr uint16_t kWrongP1P2 = 0x6B00;
constexpr uint16_t kEndOfFile = 0x6282;
constexpr uint16_t kUnknownIns = 0x6D00;
constexpr uint16_t kUnknownClass = 0x6E00;
constexpr uint16_t kMf = 0x3F00;

Bytes status(uint16_t sw) { return Bytes{static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)}; }

}  // namespace

CardSimulator::CardSimulator(CardDescription description) : m_description(std::move(description)) {
  for (const CardKey& k : m_description.keys) {
    const unsigned char* p = k.der.data();
    Key key{k.reference, std::unique_ptr<EVP_PKEY, PkeyFree>(
                             d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(k.der.size())))};
    // Bytes that do not parse leave a null key and a parsed key may be of another type; both are
    // refused here, so the handlers can rely on RSA.
    if (!key.pkey || EVP_PKEY_base_id(key.pkey.get()) != EVP_PKEY_RSA)
      throw std::invalid_argument("card key " + std::to_string(k.reference) +
                                  " is not an RSA private key");
    m_keys.push_back(std::move(key));
  }
  // The counter is loaded here and not in clearSelection, so a reset or power cycle does not give
  // tries back.
  m_triesLeft = m_description.pinTries;
  clearSelection();
}

// Returns to the state after a reset: the MF current, no file or key selected, nothing waiting and
// the PIN unverified. The tries left and a changed PIN are kept.
void CardSimulator::clearSelection() {
  m_currentDf = {kMf};
  m_currentEf = nullptr;
  m_pending.clear();
  m_pinVerified = false;
  m_selectedKey = nullptr;
}

std::function<Bytes(const Bytes&)> CardSimulator::handler() {
  return [this](const Bytes& apdu) { return command(apdu); };
}

int CardSimulator::pinTriesLeft() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_triesLeft;
}

void CardSimulator::powerOn() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_events.powerOns;
  m_powered = true;
  clearSelection();
}

void CardSimulator::powerOff() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_events.powerOffs;
  m_powered = false;
  clearSelection();
}

void CardSimulator::reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_events.resets;
  m_powered = true;
  clearSelection();
}

CardEvents CardSimulator::events() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_events;
}

bool CardSimulator::decode(const Bytes& raw, Apdu& out) {
  if (raw.size() < 4) return false;
  out = Apdu{raw[0], raw[1], raw[2], raw[3], {}, 0, false, false};
  if (raw.size() == 4) return true;
  const size_t lc = raw[4];
  // A lone fifth byte is Le, not Lc, and 0 stands for 256: 00 B0 00 00 00 asks for 256 bytes.
  if (raw.size() == 5) {
    out.hasLe = true;
    out.le = lc == 0 ? 256 : lc;
    return true;
  }
  if (lc == 0 && raw.size() >= 7) {
    // Extended: 00 then a two-byte Le alone, or a two-byte Lc, the data and an optional
    // two-byte Le; Le 00 00 asks for up to 65536 bytes.
    out.extended = true;
    const size_t n = static_cast<size_t>(raw[5]) << 8 | raw[6];
    if (raw.size() == 7) {
      out.hasLe = true;
      out.le = n == 0 ? 65536 : n;
      return true;
    }
    // The total length tells whether an Le follows the data. A decipher with a 2048-bit key
    // carries 257 bytes, too many for a short Lc, so the APDU is 264 bytes long, or 266 with Le.
    if (n == 0 || (raw.size() != 7 + n && raw.size() != 9 + n)) return false;
    out.data.assign(raw.begin() + 7, raw.begin() + 7 + static_cast<long>(n));
    if (raw.size() == 9 + n) {
      const size_t le = static_cast<size_t>(raw[7 + n]) << 8 | raw[8 + n];
      out.hasLe = true;
      out.le = le == 0 ? 65536 : le;
    }
    return true;
  }
  // Short: Lc, the data, then an optional Le.
  if (lc == 0 || raw.size() < 5 + lc || raw.size() > 6 + lc) return false;
  out.data.assign(raw.begin() + 5, raw.begin() + 5 + static_cast<long>(lc));
  if (raw.size() == 6 + lc) {
    out.hasLe = true;
    out.le = raw[5 + lc] == 0 ? 256 : raw[5 + lc];
  }
  return true;
}

Bytes CardSimulator::command(const Bytes& raw) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_events.commands;
  Apdu apdu;
  if (!decode(raw, apdu)) return status(kWrongLength);
  // Any decoded command other than GET RESPONSE drops the waiting data, even one refused just
  // below for its class or instruction.
  if (apdu.ins != 0xC0) m_pending.clear();
  if ((apdu.cla & 0xF0) != 0x00) return status(kUnknownClass);
  switch (apdu.ins) {
    case 0xA4:
      return select(apdu);
    case 0xB0:
      return readBinary(apdu);
    case 0xC0:
      return getResponse(apdu);
    case 0xCA:
      return getData(apdu);
    case 0x20:
      return verify(apdu);
    case 0x24:
      return changeReferenceData(apdu);
    case 0x22:
      return manageSecurityEnvironment(apdu);
    case 0x2A:
      return performSecurityOperation(apdu);
    default:
      return status(kUnknownIns);
  }
}

// Matches the whole path from the MF. The pointer stays good for m_currentEf because the file list
// does not change after construction.
const CardFile* CardSimulator::find(const std::vector<uint16_t>& path) const {
  for (const CardFile& f : m_description.files)
    if (f.path == path) return &f;
  return nullptr;
}

Bytes CardSimulator::fci(const CardFile& file) const {
  const uint8_t idHigh = static_cast<uint8_t>(file.path.back() >> 8);
  const uint8_t idLow = static_cast<uint8_t>(file.path.back());
  const bool newer = m_description.generation == CardGeneration::Newer;
  Bytes body;
  if (file.dedicated) {
    body = {0x83, 0x02, idHigh, idLow, 0x82, 0x01, 0x38};
    if (!file.aid.empty()) {
      body.push_back(0x84);
      body.push_back(static_cast<uint8_t>(file.aid.size()));
      body.insert(body.end(), file.aid.begin(), file.aid.end());
    }
  } else {
    // The size first, so the descriptor lands at offset 6 (older) or 7 (newer, its size
    // field is three bytes).
    const size_t n = file.content.size();
    // With the one-byte descriptor 01, an older file 4301 of 700 bytes gives 6F 0B 80 02 02 BC 82
    // 01 01 83 02 43 01.
    if (newer)
      body = {0x80, 0x03, 0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    else
      body = {0x80, 0x02, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    body.push_back(0x82);
    body.push_back(static_cast<uint8_t>(m_description.descriptor.size()));
    body.insert(body.end(), m_description.descriptor.begin(), m_description.descriptor.end());
    body.insert(body.end(), {0x83, 0x02, idHigh, idLow});
  }
  // body.size() is read before the insertion, so the length leaves out the two header bytes.
  body.insert(body.begin(),
              {static_cast<uint8_t>(newer ? 0x62 : 0x6F), static_cast<uint8_t>(body.size())});
  return body;
}

Bytes CardSimulator::select(const Apdu& apdu) {
  if (apdu.data.empty()) return status(kWrongLength);
  const CardFile* file = nullptr;
  if (apdu.p1 == 0x04) {
    for (const CardFile& f : m_description.files)
      if (f.dedicated && f.aid == apdu.data) file = &f;
  } else if (apdu.p1 == 0x00 || apdu.p1 == 0x08) {
    if (apdu.data.size() % 2 != 0) return status(kWrongLength);
    std::vector<uint16_t> ids;
    for (size_t i = 0; i < apdu.data.size(); i += 2)
      ids.push_back(static_cast<uint16_t>(apdu.data[i] << 8 | apdu.data[i + 1]));
    std::vector<uint16_t> path;
    // The path is given without the MF's id: data 50 15 43 01 means 3F00/5015/4301.
    if (apdu.p1 == 0x08) {
      path = {kMf};
      path.insert(path.end(), ids.begin(), ids.end());
    } else if (ids.size() != 1) {
      return status(kWrongLength);
    } else if (ids[0] == kMf) {
      path = {kMf};
    } else {
      // A child of the current dedicated file, else the current file's parent or a sibling.
      path = m_currentDf;
      path.push_back(ids[0]);
      // With 3F00/5015 current, id 4301 is tried as 3F00/5015/4301 and then as 3F00/4301. Id 5015
      // falls back to 3F00/5015, the current file itself. An id equal to the parent's own is not
      // appended, so it selects the parent.
      if (find(path) == nullptr && m_currentDf.size() > 1) {
        path.assign(m_currentDf.begin(), m_currentDf.end() - 1);
        if (path.back() != ids[0]) path.push_back(ids[0]);
      }
    }
    file = find(path);
  } else {
    return status(kFunctionNotSupported);
  }
  // Nothing has been changed up to here, so a failed SELECT leaves the earlier selection in place.
  if (file == nullptr) return status(kFileNotFound);
  if (file->dedicated) {
    m_currentDf = file->path;
    m_currentEf = nullptr;
  } else {
    // The file's parent becomes current, so its siblings can then be selected by id alone.
    m_currentDf.assign(file->path.begin(), file->path.end() - 1);
    m_currentEf = file;
  }
  if ((apdu.p2 & 0x0C) == 0x0C) return status(kOk);
  return reply(apdu, fci(*file), kOk);
}

Bytes CardSimulator::readBinary(const Apdu& apdu) {
  if (apdu.p1 & 0x80) return status(kFunctionNotSupported);
  if (m_currentEf == nullptr) return status(kNoCurrentEf);
  const size_t offset = static_cast<size_t>(apdu.p1) << 8 | apdu.p2;
  const Bytes& content = m_currentEf->content;
  // An offset equal to the size is accepted and answers no data with 6282, so a reader going block
  // by block meets the end of the file rather than an error.
  if (offset > content.size()) return status(kWrongP1P2);
  const size_t wanted = apdu.hasLe ? apdu.le : 256;
  const size_t n = std::min(wanted, content.size() - offset);
  const Bytes data(content.begin() + static_cast<long>(offset),
                   content.begin() + static_cast<long>(offset + n));
  // Fewer bytes than asked for come with 6282. For a 700-byte file, offset 512 and Le 256 give 188
  // bytes; with a chunk of 128 the first reply ends in 61 3C and 6282 follows the last 60.
  return reply(apdu, data, n < wanted ? kEndOfFile : kOk);
}

Bytes CardSimulator::getResponse(const Apdu& apdu) {
  if (m_pending.empty()) return status(kNoResponse);
  Bytes pending;
  pending.swap(m_pending);
  // Le alone bounds this piece; the description's chunk is not applied again.
  const size_t n = std::min(apdu.hasLe ? apdu.le : 256, pending.size());
  Bytes out(pending.begin(), pending.begin() + static_cast<long>(n));
  m_pending.assign(pending.begin() + static_cast<long>(n), pending.end());
  if (m_pending.empty()) {
    out.push_back(static_cast<uint8_t>(m_pendingSw >> 8));
    out.push_back(static_cast<uint8_t>(m_pendingSw));
  } else {
    out.push_back(0x61);
    // 256 or more bytes waiting become 61 00, as the count has one byte.
    out.push_back(static_cast<uint8_t>(std::min<size_t>(m_pending.size(), 256)));
  }
  return out;
}

Bytes CardSimulator::getData(const Apdu& apdu) {
  if (apdu.p1 != 0x01 || apdu.p2 != 0x82 || !m_description.hasVersion) return status(kNotFound);
  return reply(apdu, m_description.version, kOk);
}

Bytes CardSimulator::wrongPin() {
  // A wrong PIN also ends an earlier verification. With three tries the answers run 63C2, 63C1,
  // 63C0, and then 6900 from the callers' own check.
  m_pinVerified = false;
  if (m_triesLeft == 0) return status(kPinBlocked);
  --m_triesLeft;
  return status(static_cast<uint16_t>(0x63C0 | m_triesLeft));
}

Bytes CardSimulator::verify(const Apdu& apdu) {
  if (apdu.p1 != 0x00 || apdu.p2 != 0x01 || !m_description.hasPin) return status(kNotFound);
  // Checked before the comparison, so once the tries are used up even the right PIN is refused.
  if (m_triesLeft == 0) return status(kPinBlocked);
  // Without data: the PIN's state, nothing tried.
  if (apdu.data.empty())
    return status(m_pinVerified ? kOk : static_cast<uint16_t>(0x63C0 | m_triesLeft));
  if (apdu.data != m_description.pin) return wrongPin();
  m_triesLeft = m_description.pinTries;
  m_pinVerified = true;
  return status(kOk);
}

Bytes CardSimulator::changeReferenceData(const Apdu& apdu) {
  if (apdu.p1 != 0x00 || apdu.p2 != 0x01 || !m_description.hasPin) return status(kNotFound);
  if (apdu.data.empty()) return status(kWrongLength);
  if (m_triesLeft == 0) return status(kPinBlocked);
  // The old PIN is the card's own, so its length tells where the new one starts.
  const Bytes& pin = m_description.pin;
  // The data is the old PIN directly followed by the new one: 1234 then 5678 arrives as 31 to 38.
  // Data shorter than the old PIN counts as a wrong try.
  if (apdu.data.size() < pin.size() || !std::equal(pin.begin(), pin.end(), apdu.data.begin()))
    return wrongPin();
  // The old PIN was right but no new one follows, so this is refused without costing a try.
  if (apdu.data.size() == pin.size()) return status(kWrongData);
  m_description.pin.assign(apdu.data.begin() + static_cast<long>(pin.size()), apdu.data.end());
  m_triesLeft = m_description.pinTries;
  m_pinVerified = true;
  return status(kOk);
}

Bytes CardSimulator::manageSecurityEnvironment(const Apdu& apdu) {
  const bool newer = m_description.generation == CardGeneration::Newer;
  // Dropped before any check, so a refused command leaves no key selected rather than the previous
  // one.
  m_selectedKey = nullptr;
  if (apdu.p1 != (newer ? 0x41 : 0x01) || apdu.p2 != 0xB8) return status(kWrongParameters);
  const uint8_t tag = newer ? 0x84 : 0x83;
  // The data is tag, length 1 and key reference: 83 01 82 on the older card, 84 01 82 on the
  // newer.
  if (apdu.data.size() != 3 || apdu.data[0] != tag || apdu.data[1] != 0x01)
    return status(kWrongData);
  for (const Key& key : m_keys)
    if (key.reference == apdu.data[2]) m_selectedKey = &key;
  return status(m_selectedKey != nullptr ? kOk : kNotFound);
}

Bytes CardSimulator::performSecurityOperation(const Apdu& apdu) {
  if (apdu.p1 != 0x80 || apdu.p2 != 0x86) return status(kWrongParameters);
  if (m_description.hasPin && !m_pinVerified) return status(kNotVerified);
  if (m_selectedKey == nullptr) return status(kNoResponse);
  if (apdu.data.empty() || apdu.data[0] != 0x00) return status(kWrongData);
  EVP_PKEY* pkey = m_selectedKey->pkey.get();
  const size_t size = static_cast<size_t>(EVP_PKEY_get_size(pkey));
  // The cryptogram is as long as the modulus, after one leading 00: 129 bytes for a 1024-bit key.
  if (apdu.data.size() != size + 1) return status(kWrongLength);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey, nullptr),
                                                                  EVP_PKEY_CTX_free);
  Bytes block(size);
  size_t n = size;
  // Decrypting without padding yields the full block, which the older card returns as it is and
  // the newer one checks and strips below.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0 ||
      EVP_PKEY_decrypt(ctx.get(), block.data(), &n, apdu.data.data() + 1, size) <= 0 || n != size)
    return status(kWrongData);  // a cryptogram not below the modulus
  if (m_description.generation == CardGeneration::Older) return reply(apdu, block, kOk);
  // 00 02, at least eight nonzero padding bytes, 00, the plaintext.
  size_t zero = 2;
  while (zero < size && block[zero] != 0) ++zero;
  // The padding fills indexes 2 to 9 at least, so the separator cannot come before 10. In a
  // 128-byte block with a 48-byte plaintext it sits at 79, and the plaintext starts at 80.
  if (block[0] != 0x00 || block[1] != 0x02 || zero < 10 || zero == size) return status(kWrongData);
  const Bytes plain(block.begin() + static_cast<long>(zero) + 1, block.end());
  std::fill(block.begin(), block.end(), 0);
  return reply(apdu, plain, kOk);
}

Bytes CardSimulator::reply(const Apdu& apdu, const Bytes& data, uint16_t sw) {
  // An extended command without Le has le 0 and so falls back to the chunk.
  const size_t limit = apdu.extended ? std::max(m_description.chunk, apdu.le) : m_description.chunk;
  if (data.size() <= limit) {
    Bytes out = data;
    out.push_back(static_cast<uint8_t>(sw >> 8));
    out.push_back(static_cast<uint8_t>(sw));
    return out;
  }
  Bytes out(data.begin(), data.begin() + static_cast<long>(limit));
  m_pending.assign(data.begin() + static_cast<long>(limit), data.end());
  // The real status is held back until the last piece: a 256-byte block with a chunk of 128 gives
  // 128 bytes and 61 80, then the rest with 9000.
  m_pendingSw = sw;
  out.push_back(0x61);
  out.push_back(static_cast<uint8_t>(std::min<size_t>(m_pending.size(), 256)));
  return out;
}

}  // namespace zph::cards
