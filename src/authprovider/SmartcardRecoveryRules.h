// The limits a recovery record sets on recovery with the card's recovery password: the
// period, its warning window and the number of attempts. Each test copies the record's limits
// first, so the object holds those of the last record tested.
#pragma once

namespace vyr::zph::authprovider {

class SmartcardRecoveryData;
class UserDataControl;

class SmartcardRecoveryRules {
 public:
  static constexpr unsigned long long kDayMillis = 86400000ULL;

  SmartcardRecoveryRules() = default;
  virtual ~SmartcardRecoveryRules() = default;

  bool isExpired(const SmartcardRecoveryData& record);
  // The used attempts are read from the user's stored recovery record, not from record.
  bool isAttemptsLimitReached(UserDataControl* user, const SmartcardRecoveryData& record);
  // Also true for an expired period; ask isExpired first.
  bool isExpiring(const SmartcardRecoveryData& record);

  int warnDays() const { return m_warnDays; }
  int expDays() const { return m_expDays; }
  int expAttempts() const { return m_expAttempts; }

 private:
  void copyLimits(const SmartcardRecoveryData& record);

  int m_warnDays = 0;
  int m_expDays = 0;
  int m_expAttempts = 0;
};

}  // namespace vyr::zph::authprovider
