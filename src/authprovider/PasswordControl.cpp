/*
 * Checks a typed password by unwrapping the envelope stored with the user, and turns the result
 * into counts, dialogs and audit events. authenticateUser refuses an invalidated token and passes
 * the rest to authenticateUserWithCredential, where checkPassword either caches the unwrapped key
 * or throws, and handleFailure sorts the exception and counts a wrong password. The count lives in
 * UserDataControl, where the invalidation and lockout rules both read it. changePassword hands the
 * cached key to PasswordChangeHandler and stores the new envelope when that reports success.
 */
#include "authprovider/PasswordControl.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "authprovider/PasswordChangeHandler.h"
#include "authprovider/PasswordData.h"
#include "authprovider/UserDataControl.h"
#include "authprovider/WrongPassword.h"
#include "authprovider/iUiControl.h"
#include "base/Exceptions.h"
#include "base/Policy.h"
#include "framework/QL_trace.h"
#include "proto/PasswordDataProtocolBuffer.pb.h"

namespace vyr::zph::authprovider {

namespace pb = com::varnok::zph::protocolBuffers;
using base::ExceptionStack;
using base::SecureBuffer;

namespace {

#define PWC_NAME(op) u"vyr::zph::authprovider::PasswordControl::" op

constexpr int kStateChanged = 3;
constexpr int kStateInvalidated = 4;
constexpr int kChangeRequiredBit = 1;

constexpr unsigned kTooManyAttempts = 9402;
constexpr unsigned kTokenInvalidated = 9420;
constexpr unsigned kAttemptsLeft = 9429;
constexpr unsigned kUnknownFailure = 9007;

enum ChangeKind { kFirstChange = 1, kChange = 2, kChangeOfInvalidated = 4 };

// States 0 to 2 count as a first change and 4 or 5 as a change of an invalidated token; everything
// else, state 3 and negative values included, is an ordinary change.
ChangeKind changeKindOf(int state) {
  if (state >= 0 && state <= 2) return kFirstChange;
  if (state == 4 || state == 5) return kChangeOfInvalidated;
  return kChange;
}

// The attempts left before the limit, as the dialog shows them; worked out in 64 bits
// because the limit comes from policy and the count from the store.
int attemptsLeft(int limit, int failures) {
  const int64_t left = static_cast<int64_t>(limit) - failures;
  return static_cast<int>(std::clamp<int64_t>(left, INT_MIN, INT_MAX));
}

bool policyFlag(const char16_t* key) {
  base::Policy policy;
  bool value = false;
  return policy.getBool(QL_string(key), &value) && value;
}

}  // namespace

// ui is kept as a plain pointer and not deleted here, so it must outlive this object.
PasswordControl::PasswordControl(iUiControl* ui) : m_ui(ui) {}

PasswordControl::~PasswordControl() = default;

bool PasswordControl::isInvalidateEnabled() { return policyFlag(u"password_invalidate"); }

int PasswordControl::invalidateAttemptLimit() {
  base::Policy policy;
  int limit = 0;
  policy.getInt(QL_string(u"password_invalidate_attempts"), &limit);
  return limit;
}

bool PasswordControl::isTimeoutEnabled() { return policyFlag(u"password_timeout"); }

bool PasswordControl::authenticateUser(UserDataControl* user, const QL_string& password,
                                       bool silent) {
  QL_trace(PWC_NAME(u"authenticateUser"), 0);
  if (user == nullptr || !user->isUserLoaded()) return false;
  if (user->getPasswordState() == kStateInvalidated) {
    if (m_ui != nullptr) m_ui->showError(kTokenInvalidated);
    return false;
  }
  return authenticateUserWithCredential(user, password, silent);
}

// Success is a return of true and a failure is an exception from one of the calls. A silent check
// still does the full unwrap but leaves before the count and the cached key are touched.
bool PasswordControl::checkPassword(UserDataControl* user, const QL_string& password, bool silent) {
  std::unique_ptr<auth::ITokenPwd> token = makePasswordToken();
  const PasswordData record = readPasswordData(*user);
  SecureBuffer key;
  token->unwrap(password, record.getEnvelope(), key);
  if (silent) return true;
  if (user->getPasswordFailedAttempts() != 0) {
    user->setPasswordFailedAttempts(0);
    user->storeUserData(m_ui, false);
  }
  // Always replaced: an empty key must not leave an earlier user's key in its place.
  m_ikeyData = std::move(key);
  return true;
}

// Fills code, name and wrongPassword first, because the caller needs them even when nothing is
// counted. Only a wrong password is counted, and only while the invalidation or the timeout policy
// is on; other failures use up no attempt.
void PasswordControl::handleFailure(UserDataControl* user, const ExceptionStack& e, bool silent,
                                    unsigned& code, std::string& name, bool& wrongPassword) {
  code = e.getErrorCode();
  name = e.getName();
  wrongPassword = isWrongPassword(e);
  if (!wrongPassword || silent || !(isInvalidateEnabled() || isTimeoutEnabled())) return;
  try {
    user->incrementPasswordFailedAttempts();
    user->storeUserData(m_ui, false);
  } catch (const ExceptionStack& stored) {
    // The count stays in memory; the failure to keep it is what the user is shown.
    code = stored.getErrorCode();
    name = stored.getName();
  }
}

bool PasswordControl::authenticateUserWithCredential(UserDataControl* user,
                                                     const QL_string& password, bool silent) {
  const WCHAR* fn = PWC_NAME(u"authenticateUserWithCredential");
  QL_trace(fn, 0);
  unsigned code = 0;
  std::string name = "Unknown";
  bool wrongPassword = false;
  try {
    // checkPassword returns true or throws, so this leaves early only for a silent check; a normal
    // success goes on with code 0.
    if (checkPassword(user, password, silent) && silent) return true;
  } catch (const ExceptionStack& e) {
    handleFailure(user, e, silent, code, name, wrongPassword);
    // A silent wrong password ends here; other failures of a silent check go on to be shown and
    // audited.
    if (wrongPassword && silent) return false;
  } catch (...) {
    code = kUnknownFailure;
  }

  if (isInvalidateEnabled()) {
    const int limit = invalidateAttemptLimit();
    // Read after handleFailure, so the current try is already included. With a limit of 5, the
    // fourth wrong password shows 5 - 4 = 1 attempt left; the fifth meets failures >= limit and
    // invalidates the token.
    const int failures = user->getPasswordFailedAttempts();
    // A negative count is damage, never a fresh set of attempts.
    if (wrongPassword && (failures < 0 || failures >= limit)) {
      try {
        invalidatePassword(user);
      } catch (const ExceptionStack& e) {
        QL_trace_message(fn, u"%S error %i while invalidating the token.\n", e.getName().c_str(),
                         e.getErrorCode());
      }
      code = kTooManyAttempts;
      name = "AuthTooManyAttempts";
      show(name, kTooManyAttempts, 0);
    } else if (wrongPassword) {
      show(name, kAttemptsLeft, attemptsLeft(limit, failures));
    } else if (code != 0) {
      show(name, code, 0);
    }
  } else {
    // With both policies off an old count has no use and is cleared, so it cannot count against
    // the user if a policy is turned on later. A successful check has already cleared it in
    // checkPassword.
    if (!isTimeoutEnabled() && user->getPasswordFailedAttempts() != 0) {
      user->setPasswordFailedAttempts(0);
      user->storeUserData(nullptr, false);
    }
    if (code != 0) show(name, code, 0);
  }

  // The state is tested before the code, so the try that reaches the limit is audited as 20514 and
  // not as an ordinary failure, 20513.
  if (user->getPasswordState() == kStateInvalidated)
    sendEvent(user, 20514, 1, nullptr);
  else if (code != 0)
    sendEvent(user, 20513, 1, nullptr);
  else
    sendEvent(user, 20512, 0, nullptr);
  return code == 0;
}

void PasswordControl::show(const std::string& name, unsigned code, int count) {
  QL_trace_message(PWC_NAME(u"show"), u"%S exception %i being displayed.\n", name.c_str(), code);
  if (m_ui != nullptr) m_ui->showError(code, count);
}

void PasswordControl::invalidatePassword(UserDataControl* user) {
  const WCHAR* fn = PWC_NAME(u"invalidatePassword");
  QL_trace(fn, 0);
  if (user == nullptr)
    throw base::InvalidParameter("Can't get user data control", ZPH_FILE, __LINE__);
  // The state is set before the envelope is touched, so a record that cannot be read or serialised
  // still ends as state 4; the exception then goes on to the caller.
  user->setPasswordState(kStateInvalidated);
  try {
    PasswordData record = readPasswordData(*user);
    pb::PasswordData message;
    // Built directly instead of through toProtobuf, which refuses a last-change time of 0. The IV,
    // iterations, history and time are carried over; only the wrapped key and the salt are
    // overwritten next.
    PasswordData::envelopeToMessage(record.getEnvelope(), record.getLastChanged(),
                                    record.getHistory(), message);
    message.set_wrappedpkey(kLockedBytes, kLockedLength);
    message.set_salt(kLockedBytes, kLockedLength);
    std::string bytes;
    if (!message.SerializeToString(&bytes))
      throw base::GenericProtobufError("Could not serialize password data", ZPH_FILE, __LINE__);
    user->setPasswordEnvelope(bytes);
  } catch (const ExceptionStack& e) {
    // The state alone refuses the token: keep it even when the envelope cannot be rewritten.
    QL_trace_message(fn, u"%S error %i; storing the invalidated state only.\n", e.getName().c_str(),
                     e.getErrorCode());
    user->storeUserData(m_ui, false);
    throw;
  }
  user->storeUserData(m_ui, false);
}

// The first lockout lasts 1 minute and each further failure doubles it up to the maximum. With
// attempts 3 and maxMinutes 10, 5 failures give 1, 2, then 4 minutes, so 240 seconds; 7 failures
// reach 16, cut to 10 minutes, so 600.
unsigned PasswordControl::lockoutSeconds(unsigned failures, int attempts, int maxMinutes) {
  // A maximum of 0 or less would be a negative count of seconds read as a huge one.
  if (failures < static_cast<unsigned>(attempts) || maxMinutes <= 0) return 0;
  // Capped at 71582788 minutes so that the seconds still fit in 32 bits; this also ends the loop
  // after at most 27 doublings, however large failures is.
  const uint64_t longest = std::min<uint64_t>(static_cast<uint64_t>(maxMinutes), UINT32_MAX / 60);
  uint64_t minutes = 1;
  for (unsigned extra = failures - static_cast<unsigned>(attempts); extra > 0 && minutes < longest;
       --extra)
    minutes *= 2;
  return static_cast<unsigned>(std::min(minutes, longest) * 60);
}

void PasswordControl::showTimeoutIfRequired(UserDataControl* user) {
  QL_trace(PWC_NAME(u"showTimeoutIfRequired"), 0);
  if (!isTimeoutEnabled()) return;
  base::Policy policy;
  int attempts = 0;
  int maxMinutes = 0;
  if (!policy.getInt(QL_string(u"password_timeout_attempts"), &attempts) ||
      !policy.getInt(QL_string(u"password_timeout_max"), &maxMinutes))
    return;
  // With attempts of 0 or more, a negative count becomes a huge unsigned one and gets the longest
  // lockout rather than none.
  const unsigned seconds = lockoutSeconds(static_cast<unsigned>(user->getPasswordFailedAttempts()),
                                          attempts, maxMinutes);
  if (seconds != 0 && m_ui != nullptr) m_ui->lockoutUser(seconds, false);
}

void PasswordControl::getUserDirectory(UserDataControl* user, std::u16string& out) {
  userDirectoryOf(user, m_ui, out);
}

// checkPassword fills the key without touching the state, which changes only through keysLoaded
// and this method; here both are reset together.
void PasswordControl::keysUnloaded() {
  m_credentialState = kNoKeys;
  m_ikeyData.clear();
}

bool PasswordControl::isPasswordChangeRequired(UserDataControl* user) {
  QL_trace(PWC_NAME(u"isPasswordChangeRequired"), 0);
  return PasswordChangeHandler(m_ui).should_change_password(user);
}

int PasswordControl::isPasswordChangeWarningRequired(UserDataControl* user) {
  QL_trace(PWC_NAME(u"isPasswordChangeWarningRequired"), 0);
  return PasswordChangeHandler(m_ui).should_warn_change_password(user);
}

bool PasswordControl::changePassword(UserDataControl* user, int dialogMode,
                                     const QL_string& currentPassword) {
  const WCHAR* fn = PWC_NAME(u"changePassword");
  QL_trace(fn, 0);
  std::string name = "Unknown";
  int outcome = 0;
  bool changed = false;
  // Taken before the change, because success sets state 3 and a first change would then be audited
  // as an ordinary one.
  const ChangeKind kind = changeKindOf(user->getPasswordState());
  bool due = false;
  try {
    PasswordData record = readPasswordData(*user);
    PasswordChangeHandler handler(m_ui);
    due = handler.should_change_password(user);
    outcome = handler.changing_password(user, dialogMode, record, m_ikeyData, currentPassword);
    if (outcome == 0) {
      user->setPasswordEnvelope(record.toProtobuf());
      user->setPasswordState(kStateChanged);
      user->updateTStamp();
      user->setPasswordUserAction(user->getPasswordUserAction() & ~kChangeRequiredBit);
      user->storeUserData(nullptr, false);
      changed = true;
    }
  } catch (const ExceptionStack& e) {
    outcome = static_cast<int>(e.getErrorCode());
    name = e.getName();
    changed = false;
  } catch (...) {
    changed = false;
  }
  // Outcome 1 ends without a change and without an error message, yet a failure event is still
  // sent below.
  if (!changed && outcome != 1) {
    QL_trace_message(fn, u"%S error %i being shown.\n",
                     name.empty() ? "Unidentified" : name.c_str(), outcome);
    if (m_ui != nullptr) m_ui->showError(static_cast<unsigned>(outcome));
  }

  if (user->getPasswordState() == kStateInvalidated) {
    sendEvent(user, 20514, 1, nullptr);
  } else if (kind == kFirstChange) {
    sendEvent(user, changed ? 20510 : 20511, changed ? 0 : 1, nullptr);
  } else if (kind == kChange) {
    sendEvent(user, changed ? 20515 : 20516, changed ? 0 : 1, due ? u"1" : u"0");
  } else {
    sendEvent(user, changed ? 20517 : 20518, changed ? 0 : 1, u"1");
  }
  return changed;
}

// A null changeType leaves the ChangeType field out of the event altogether, as for a first change
// or a password check.
void PasswordControl::sendEvent(UserDataControl* user, int eventId, int severity,
                                const char16_t* changeType) {
  std::u16string directory;
  getUserDirectory(user, directory);
  std::map<std::u16string, std::u16string> fields = {{u"TokenType", u"1"},
                                                     {u"DirectoryId", directory}};
  if (changeType != nullptr) fields[u"ChangeType"] = changeType;
  m_audit.sendEvent(eventId, severity, audit::kUserEventsTable, fields);
}

}  // namespace vyr::zph::authprovider
