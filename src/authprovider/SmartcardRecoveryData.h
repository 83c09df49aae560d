// The in-memory recovery record of a smartcard token: the recovery password's envelope and
// record, and the counters and dates of the recovery period.
#pragma once

#include <cstdint>
#include <string>

#include "authprovider/PasswordData.h"
#include "base/SecureBuffer.h"

namespace com::varnok::zph::protocolBuffers {
class SmartcardRecoveryData;
}

namespace vyr::zph::authprovider {

class SmartcardRecoveryData {
 public:
  SmartcardRecoveryData() = default;

  // A failure leaves the record as it was.
  void fromProtobuf(const com::varnok::zph::protocolBuffers::SmartcardRecoveryData& message);
  std::string toProtobuf() const;
  // Takes the recovery password's envelope, history and last change from the record; the
  // counters and dates stay.
  void fromPasswordData(const PasswordData& passwordData);

  bool isInitialised() const { return m_initialised; }
  const base::SecureBuffer& getEnvelope() const { return m_envelope; }
  const PasswordData& getPasswordData() const { return m_passwordData; }
  int64_t getLastChanged() const { return m_lastChanged; }
  const std::string& getHistory() const { return m_history; }

  int getWarnDays() const { return m_warnDays; }
  int getExpDays() const { return m_expDays; }
  int getExpAttempts() const { return m_expAttempts; }
  int64_t getRecoveryTokenCreationTime() const { return m_recoveryTokenCreationTime; }
  int getFailedAttempts() const { return m_failedAttempts; }
  void setFailedAttempts(int count) { m_failedAttempts = count; }
  int getUsedAttempts() const { return m_usedAttempts; }
  void setUsedAttempts(int count) { m_usedAttempts = count; }
  // One attempt more. Neither count wraps back to a fresh set of attempts: the failed count,
  // held to a signed limit, stops at the largest int (a negative one, which is damage, goes
  // there too); the used count, compared unsigned, stops at the largest unsigned count.
  void addFailedAttempt();
  void addUsedAttempt();

 private:
  // Takes over a loaded password record; 9003 unless it is initialised.
  void adoptPasswordData(const PasswordData& loaded);

  bool m_initialised = false;
  base::SecureBuffer m_envelope;
  PasswordData m_passwordData;
  int64_t m_lastChanged = 0;
  std::string m_history;
  int m_warnDays = 0;
  int m_expDays = 0;
  int m_expAttempts = 0;
  int64_t m_recoveryTokenCreationTime = 0;
  int m_failedAttempts = 0;
  int m_usedAttempts = 0;
};

}  // namespace vyr::zph::authprovider
