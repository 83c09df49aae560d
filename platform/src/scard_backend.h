// What the winscard calls need from a smart-card service. Names are UTF-8 and values are the
// Windows ones; no Windows or pcsc-lite type appears here, so the pcsc-lite backend can include
// its own headers beside this one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zph::platform::scard {

struct WatchedReader {
  std::string name;
  uint32_t currentState = 0;
  uint32_t eventState = 0;
  std::vector<uint8_t> atr;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual int32_t establishContext(uint32_t scope, uint64_t* context) = 0;
  virtual int32_t releaseContext(uint64_t context) = 0;
  virtual int32_t cancel(uint64_t context) = 0;
  virtual int32_t listReaders(uint64_t context, std::vector<std::string>& names) = 0;
  virtual int32_t connect(uint64_t context, const std::string& reader, uint32_t share,
                          uint32_t protocols, uint64_t* card, uint32_t* active) = 0;
  virtual int32_t reconnect(uint64_t card, uint32_t share, uint32_t protocols, uint32_t init,
                            uint32_t* active) = 0;
  virtual int32_t disconnect(uint64_t card, uint32_t disposition) = 0;
  virtual int32_t beginTransaction(uint64_t card) = 0;
  virtual int32_t endTransaction(uint64_t card, uint32_t disposition) = 0;
  // state is one of the Windows values SCARD_UNKNOWN .. SCARD_SPECIFIC.
  virtual int32_t status(uint64_t card, std::string& reader, uint32_t* state, uint32_t* protocol,
                         std::vector<uint8_t>& atr) = 0;
  // A watched reader that has gone answers SCARD_E_NO_READERS_AVAILABLE.
  virtual int32_t getStatusChange(uint64_t context, uint32_t timeout,
                                  std::vector<WatchedReader>& readers) = 0;
  // Sends the APDU with the given protocol's header; reply receives the card's answer.
  virtual int32_t transmit(uint64_t card, uint32_t protocol, const uint8_t* apdu, size_t length,
                           uint8_t* reply, size_t capacity, size_t* replyLength) = 0;
};

// The service in use: the reader double once installed, pcsc-lite otherwise.
Backend& current();
Backend& pcscLite();

}  // namespace zph::platform::scard
