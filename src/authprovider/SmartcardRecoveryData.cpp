#include "authprovider/SmartcardRecoveryData.h"

#include <limits>

#include "base/Exceptions.h"
#include "framework/QL_trace.h"
#include "proto/PasswordDataProtocolBuffer.pb.h"

namespace vyr::zph::authprovider {

namespace pb = com::varnok::zph::protocolBuffers;

void SmartcardRecoveryData::adoptPasswordData(const PasswordData& loaded) {
  if (!loaded.isInitialised())
    throw base::InitialisationFailure("The password envelope has not been initialized", ZPH_FILE,
                                      __LINE__);
  m_passwordData = loaded;
  m_envelope = loaded.getEnvelope();
  m_history = loaded.getHistory();
  m_lastChanged = loaded.getLastChanged();
}

void SmartcardRecoveryData::fromProtobuf(const pb::SmartcardRecoveryData& message) {
  QL_trace(u"vyr::zph::authprovider::SmartcardRecoveryData::fromProtobuf", 0);
  PasswordData loaded;
  loaded.fromProtobuf(message.authdata());  // the default instance when absent
  adoptPasswordData(loaded);
  m_warnDays = message.warndays();
  m_expDays = message.expdays();
  m_expAttempts = message.expattempts();
  m_recoveryTokenCreationTime = message.recoverytokencreationtime();
  m_failedAttempts = message.failedattempts();
  m_usedAttempts = message.usedattempts();
  m_initialised = true;
}

std::string SmartcardRecoveryData::toProtobuf() const {
  QL_trace(u"vyr::zph::authprovider::SmartcardRecoveryData::toProtobuf", 0);
  if (!m_initialised)
    throw base::InitialisationFailure("The smartcard recovery envelope has not been initialized",
                                      ZPH_FILE, __LINE__);
  if (m_lastChanged == 0)
    throw base::InitialisationFailure("The last password change hasn't been set", ZPH_FILE,
                                      __LINE__);
  pb::SmartcardRecoveryData message;
  PasswordData::envelopeToMessage(m_envelope, m_lastChanged, m_history,
                                  *message.mutable_authdata());
  message.set_warndays(m_warnDays);
  message.set_expdays(m_expDays);
  message.set_expattempts(m_expAttempts);
  message.set_recoverytokencreationtime(m_recoveryTokenCreationTime);
  message.set_failedattempts(m_failedAttempts);
  message.set_usedattempts(m_usedAttempts);
  std::string bytes;
  if (!message.SerializeToString(&bytes))
    throw base::GenericProtobufError("Could not serialize smartcard recovery data", ZPH_FILE,
                                     __LINE__);
  return bytes;
}

void SmartcardRecoveryData::addFailedAttempt() {
  constexpr int kLargest = std::numeric_limits<int>::max();
  m_failedAttempts =
      m_failedAttempts < 0 || m_failedAttempts == kLargest ? kLargest : m_failedAttempts + 1;
}

void SmartcardRecoveryData::addUsedAttempt() {
  uint32_t used = static_cast<uint32_t>(m_usedAttempts);
  if (used != std::numeric_limits<uint32_t>::max()) ++used;
  m_usedAttempts = static_cast<int>(used);
}

void SmartcardRecoveryData::fromPasswordData(const PasswordData& passwordData) {
  QL_trace(u"vyr::zph::authprovider::SmartcardRecoveryData::fromPasswordData", 0);
  pb::PasswordData message;
  message.ParsePartialFromString(passwordData.toProtobuf());
  PasswordData loaded;
  loaded.fromProtobuf(message);
  adoptPasswordData(loaded);
  m_initialised = true;
}

}  // namespace vyr::zph::authprovider
