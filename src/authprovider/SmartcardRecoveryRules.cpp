#include "authprovider/SmartcardRecoveryRules.h"

#include <cstdint>

#include "authprovider/SmartcardRecoveryData.h"
#include "authprovider/UserDataControl.h"
#include "base/Exceptions.h"
#include "base/SystemHelpers.h"
#include "framework/QL_trace.h"

namespace vyr::zph::authprovider {

namespace {

// The time since the record was made; 0 for a creation time still to come. The limits are
// unsigned, so a negative day count is a period that never ends.
uint64_t elapsedMillis(const SmartcardRecoveryData& record) {
  const uint64_t now = static_cast<uint64_t>(base::currentTimeMillis());
  const uint64_t created = static_cast<uint64_t>(record.getRecoveryTokenCreationTime());
  return now > created ? now - created : 0;
}

uint64_t daysInMillis(uint32_t days) { return days * SmartcardRecoveryRules::kDayMillis; }

}  // namespace

void SmartcardRecoveryRules::copyLimits(const SmartcardRecoveryData& record) {
  m_warnDays = record.getWarnDays();
  m_expDays = record.getExpDays();
  m_expAttempts = record.getExpAttempts();
}

bool SmartcardRecoveryRules::isExpired(const SmartcardRecoveryData& record) {
  QL_trace(u"vyr::zph::authprovider::SmartcardRecoveryRules::isExpired", 0);
  copyLimits(record);
  return elapsedMillis(record) >= daysInMillis(static_cast<uint32_t>(m_expDays));
}

bool SmartcardRecoveryRules::isAttemptsLimitReached(UserDataControl* user,
                                                    const SmartcardRecoveryData& record) {
  QL_trace(u"vyr::zph::authprovider::SmartcardRecoveryRules::isAttemptsLimitReached", 0);
  copyLimits(record);
  if (user == nullptr)
    throw base::InvalidParameter("Can't get user data control", ZPH_FILE, __LINE__);
  return user->getSCRecoveryPasswordUsedAttempts() >= static_cast<uint32_t>(m_expAttempts);
}

bool SmartcardRecoveryRules::isExpiring(const SmartcardRecoveryData& record) {
  QL_trace(u"vyr::zph::authprovider::SmartcardRecoveryRules::isExpiring", 0);
  copyLimits(record);
  const uint32_t expDays = static_cast<uint32_t>(m_expDays);
  const uint32_t warnDays = static_cast<uint32_t>(m_warnDays);
  const uint32_t warningStart = expDays > warnDays ? expDays - warnDays : 0;
  return elapsedMillis(record) >= daysInMillis(warningStart);
}

}  // namespace vyr::zph::authprovider
