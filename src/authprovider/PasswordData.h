// The in-memory password record: the binary password envelope built from a stored
// PasswordData message, with the message's history and last-change time.
#pragma once

#include <cstdint>
#include <string>

#include "auth/PasswordEnvelope.h"
#include "base/SecureBuffer.h"

namespace com::varnok::zph::protocolBuffers {
class PasswordData;
}

namespace vyr::zph::authprovider {

class PasswordData {
 public:
  PasswordData() = default;

  // Builds the envelope from the message. A failure leaves the record as it was.
  void fromProtobuf(const com::varnok::zph::protocolBuffers::PasswordData& message);
  // The serialised message with all seven fields; algorithm is always PBKDF.
  std::string toProtobuf() const;
  // Takes over an envelope made by the password token; history and last change stay.
  void setEnvelope(const base::SecureBuffer& envelope);
  void checkInitialised() const;

  bool isInitialised() const { return m_initialised; }
  const base::SecureBuffer& getEnvelope() const { return m_envelope; }
  // The header fields of the envelope (0 while it is not initialised).
  uint32_t getSaltLength() const { return headerField(auth::envelope::kSaltLength); }
  uint32_t getIterations() const { return headerField(auth::envelope::kIterations); }
  uint32_t getIvLength() const { return headerField(auth::envelope::kIvLength); }
  uint32_t getCipherLength() const { return headerField(auth::envelope::kCipherLength); }
  const std::string& getHistory() const { return m_history; }
  void setHistory(const std::string& history) { m_history = history; }
  int64_t getLastChanged() const { return m_lastChanged; }
  void setLastChanged(int64_t millis) { m_lastChanged = millis; }

  // The message fields of an envelope, as both records store them.
  static void envelopeToMessage(const base::SecureBuffer& envelope, int64_t lastChanged,
                                const std::string& history,
                                com::varnok::zph::protocolBuffers::PasswordData& message);

 private:
  uint32_t headerField(size_t offset) const;

  bool m_initialised = false;
  base::SecureBuffer m_envelope;
  std::string m_history;
  int64_t m_lastChanged = 0;
};

}  // namespace vyr::zph::authprovider
