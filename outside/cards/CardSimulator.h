// The card's behaviour behind a reader: power, reset, the ISO 7816-4 file commands SELECT,
// READ BINARY and GET RESPONSE over the files of its description, GET DATA of the card's
// version, VERIFY and CHANGE REFERENCE DATA of its PIN with a retry counter, and MANAGE
// SECURITY ENVIRONMENT with PERFORM SECURITY OPERATION DECIPHER on its RSA keys. Response data
// of a short command longer than the description's chunk waits behind 61xx for GET RESPONSE;
// an extended command gets as much as its Le allows in one reply.
//
// The two generations differ where real cards do: the control information of an elementary
// file (older: 6F L 80 02 size 82 ..., the descriptor at offset 6; newer: 62 L 80 03 00 size
// 82 ..., the descriptor at offset 7), the security environment's form (older 01 B8 with tag
// 83, newer 41 B8 with tag 84), and decipher's answer (older: the whole RSA block; newer: the
// plaintext with its PKCS #1 v1.5 padding removed, 6A80 for a block that is not such padding).
// A blocked PIN answers 6900; a command needing a verified PIN without one 6982.
#pragma once

#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <mutex>

#include "CardDescription.h"

namespace zph::cards {

struct CardEvents {
  int powerOns = 0;
  int powerOffs = 0;
  int resets = 0;
  int commands = 0;
};

class CardSimulator {
 public:
  // Raises std::invalid_argument for a key that is not an RSA private key in DER.
  explicit CardSimulator(CardDescription description);

  const Bytes& atr() const { return m_description.atr; }
  void powerOn();
  void powerOff();
  void reset();
  // The reply, status word included.
  Bytes command(const Bytes& apdu);
  // command as a function of the APDU alone, for a reader double's card handler. The card must
  // outlive the function.
  std::function<Bytes(const Bytes&)> handler();
  CardEvents events();
  // Tries left on the PIN, the description's limit after a right PIN.
  int pinTriesLeft();

 private:
  struct Apdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    size_t le = 0;  // 0: no data expected
    bool hasLe = false;
    bool extended = false;
  };
  struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  struct Key {
    uint8_t reference;
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey;
  };
  static bool decode(const Bytes& raw, Apdu& out);
  void clearSelection();
  Bytes select(const Apdu& apdu);
  Bytes readBinary(const Apdu& apdu);
  Bytes getResponse(const Apdu& apdu);
  Bytes getData(const Apdu& apdu);
  Bytes verify(const Apdu& apdu);
  Bytes changeReferenceData(const Apdu& apdu);
  Bytes manageSecurityEnvironment(const Apdu& apdu);
  Bytes performSecurityOperation(const Apdu& apdu);
  // A wrong PIN's answer: one try fewer, or 6900 when none is left.
  Bytes wrongPin();
  // data followed by sw; for a short command longer data comes in chunks behind 61xx.
  Bytes reply(const Apdu& apdu, const Bytes& data, uint16_t sw);
  Bytes fci(const CardFile& file) const;
  const CardFile* find(const std::vector<uint16_t>& path) const;

  CardDescription m_description;
  std::mutex m_mutex;
  CardEvents m_events;
  bool m_powered = false;
  std::vector<uint16_t> m_currentDf;
  const CardFile* m_currentEf = nullptr;
  Bytes m_pending;
  uint16_t m_pendingSw = 0x9000;  // answered once the pending data is taken
  std::vector<Key> m_keys;
  int m_triesLeft = 0;
  bool m_pinVerified = false;
  const Key* m_selectedKey = nullptr;
};

}  // namespace zph::cards
