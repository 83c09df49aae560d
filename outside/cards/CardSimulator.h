// The card's behaviour behind a reader: power, reset, and the ISO 7816-4 file commands SELECT,
// READ BINARY and GET RESPONSE over the files of its description. Response data longer than
// the description's chunk waits behind 61xx for GET RESPONSE.
#pragma once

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
  explicit CardSimulator(CardDescription description);

  const Bytes& atr() const { return m_description.atr; }
  void powerOn();
  void powerOff();
  void reset();
  // The reply, status word included.
  Bytes command(const Bytes& apdu);
  CardEvents events();

 private:
  struct Apdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    size_t le = 0;  // 0: no data expected
    bool hasLe = false;
  };
  static bool decode(const Bytes& raw, Apdu& out);
  void clearSelection();
  Bytes select(const Apdu& apdu);
  Bytes readBinary(const Apdu& apdu);
  Bytes getResponse(const Apdu& apdu);
  // data followed by sw, or its first chunk followed by 61xx.
  Bytes reply(const Bytes& data, uint16_t sw);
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
};

}  // namespace zph::cards
