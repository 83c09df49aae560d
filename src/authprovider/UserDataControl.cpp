#include "authprovider/UserDataControl.h"

#include <iterator>
#include <limits>
#include <utility>

#include "authprovider/NameComparison.h"
#include "authprovider/SmartcardRecoveryData.h"
#include "authprovider/iUiControl.h"
#include "base/ComputerName.h"
#include "base/Context.h"
#include "base/Exceptions.h"
#include "base/Policy.h"
#include "base/SidHelpers.h"
#include "base/SystemHelpers.h"
#include "clients/JX_key_id.h"
#include "framework/QL_guid.h"
#include "framework/QL_mutex.h"
#include "framework/QL_mutex_lock.h"
#include "framework/QL_string.h"
#include "framework/QL_trace.h"
#include "platform/text.h"
#include "proto/PasswordDataProtocolBuffer.pb.h"
#include "user/SqlHelpers.h"
#include "user/User.h"
#include "user/UserService.h"

#define UDC_NAME(op) u"vyr::zph::authprovider::UserDataControl::" op

namespace vyr::zph::authprovider {

namespace {

// A failed-attempt count one higher; the largest count (also what a stored count that does
// not fit reads as) stays where it is instead of wrapping to a negative one, and a negative
// count, which is damage, goes to the largest instead of to a fresh set of attempts.
int32_t oneMore(int32_t count) {
  constexpr int32_t kLargest = std::numeric_limits<int32_t>::max();
  return count < 0 || count == kLargest ? kLargest : count + 1;
}

// The result of a load that failed for a reason that is no ExceptionStack.
constexpr int kLoadFailed = 9802;

// Shared by every control of the process: loads run one at a time, and the synchronise
// notice stays up while any load that asked for it runs.
struct LoadLocks {
  QL_mutex load{u"VyrZphLoadUserDataMutex", false, false};
  QL_mutex notice{u"VyrZphLoadUIControlMutex", false, false};
  int noticeCount = 0;  // guarded by notice
};

LoadLocks& loadLocks() {
  static LoadLocks locks;
  return locks;
}

user::SyncMode modeForLoadType(int loadType) {
  switch (loadType) {
    case UserDataControl::kLoadByPolicy:
      return UserDataControl::userDataSyncMode();
    case UserDataControl::kLoadOptional:
      return user::Sync_Optional;
    case UserDataControl::kLoadForced:
      return user::Sync_Forced;
    default:
      return user::Sync_None;
  }
}

const char16_t* boolText(bool value) { return value ? u"true" : u"false"; }

// A field of the selected row; the field's empty value without a row.
template <typename Row, typename T>
T fieldOf(const Row* row, T Row::*field) {
  return row != nullptr ? row->*field : T();
}

// Writes a field of the selected row; nothing without a row.
template <typename Row, typename T>
void setField(Row* row, T Row::*field, const T& value) {
  if (row != nullptr) row->*field = value;
}

// A policy value that is present and false.
bool policyIsFalse(base::Policy& policy, const char16_t* key) {
  bool value = true;
  return policy.getBool(QL_string(key), &value) && !value;
}

// The row's recovery record; a row that does not hold one is refused rather than read or
// overwritten as an empty record.
SmartcardRecoveryData parseRecoveryRecord(const std::string& bytes) {
  com::varnok::zph::protocolBuffers::SmartcardRecoveryData message;
  if (!message.ParseFromString(bytes))
    throw base::GenericProtobufError("Could not parse smartcard recovery data", ZPH_FILE, __LINE__);
  SmartcardRecoveryData record;
  record.fromProtobuf(message);
  return record;
}

}  // namespace

const char16_t* syncModeName(int mode) {
  switch (mode) {
    case user::Sync_None:
      return u"Sync_None";
    case user::Sync_Optional:
      return u"Sync_Optional";
    case user::Sync_Forced:
      return u"Sync_Forced";
    default:
      return u"sync mode unknown";
  }
}

UserDataControl::UserDataControl() { QL_trace(UDC_NAME(u"UserDataControl"), 0); }

UserDataControl::UserDataControl(const UserDataControl& other)
    : m_user(other.m_user),
      m_hint(other.m_hint),
      m_passwordIndex(other.m_passwordIndex),
      m_smartcardIndex(other.m_smartcardIndex),
      m_osTokenIndex(other.m_osTokenIndex),
      m_certificate(other.m_certificate),
      m_unsynchronised(other.m_unsynchronised),
      m_windowsLogonUser(other.m_windowsLogonUser),
      m_syncWarningShown(other.m_syncWarningShown),
      m_userChosen(other.m_userChosen) {
  QL_trace(UDC_NAME(u"UserDataControl"), 0);
}

UserDataControl& UserDataControl::operator=(const UserDataControl& other) {
  QL_trace(UDC_NAME(u"operator="), 0);
  if (this == &other) return *this;
  const auto guard = replacing();
  m_user = other.m_user;
  m_hint = other.m_hint;
  m_passwordIndex = other.m_passwordIndex;
  m_smartcardIndex = other.m_smartcardIndex;
  m_osTokenIndex = other.m_osTokenIndex;
  m_certificate = other.m_certificate;
  m_unsynchronised = other.m_unsynchronised;
  m_windowsLogonUser = other.m_windowsLogonUser;
  m_syncWarningShown = other.m_syncWarningShown;
  m_userChosen = other.m_userChosen;
  return *this;
}

UserDataControl::~UserDataControl() { QL_trace(UDC_NAME(u"~UserDataControl"), 0); }

std::unique_lock<std::recursive_mutex> UserDataControl::replacing() const {
  if (m_replacementLock == nullptr) return std::unique_lock<std::recursive_mutex>();
  return std::unique_lock<std::recursive_mutex>(*m_replacementLock);
}

bool UserDataControl::isUserLoaded() const {
  QL_trace(UDC_NAME(u"isUserLoaded"), 0);
  return m_user != nullptr;
}

bool UserDataControl::getUserDirectoryId(std::u16string& out) const {
  QL_trace(UDC_NAME(u"getUserDirectoryId"), 0);
  if (!m_user) return false;
  out = m_user->DirectoryId;
  return true;
}

const user::User& UserDataControl::requireUser(const char16_t* operation) const {
  if (!m_user) {
    QL_trace_message(operation, u"No user loaded.\n");
    throw base::InitialisationFailure("No user loaded", ZPH_FILE, __LINE__);
  }
  return *m_user;
}

// ---- Loading and storing ----

user::SyncMode UserDataControl::userDataSyncMode() {
  QL_trace(UDC_NAME(u"userDataSyncMode"), 0);
  base::Policy policy;
  if (policyIsFalse(policy, u"attempt_preauth_sync")) return user::Sync_None;
  if (policyIsFalse(policy, u"allow_offline_auth")) return user::Sync_Forced;
  return user::Sync_Optional;
}

void UserDataControl::showSyncNotice(user::SyncMode mode, iUiControl* ui) {
  const char16_t* name = UDC_NAME(u"loadUserData");
  LoadLocks& locks = loadLocks();
  QL_mutex_lock hold(&locks.notice);
  QL_trace_message(name, u"Showing synchroniseWarning (%s)\n", syncModeName(mode));
  if (locks.noticeCount == 0) {
    try {
      ui->synchroniseWarning();
    } catch (...) {
      // The notice is a courtesy; the load goes on without it.
      QL_trace_message(name, u"synchroniseWarning failed, ignoring.\n");
    }
  }
  ++locks.noticeCount;
  const auto guard = replacing();
  m_syncWarningShown = true;
}

void UserDataControl::endSyncNotice(iUiControl* ui) {
  LoadLocks& locks = loadLocks();
  QL_mutex_lock hold(&locks.notice);
  if (--locks.noticeCount != 0) return;
  try {
    ui->synchroniseWarningEnd();
  } catch (...) {
    QL_trace_message(UDC_NAME(u"loadUserData"), u"synchroniseWarningEnd failed, ignoring.\n");
  }
}

void UserDataControl::loadFromService(user::SyncMode mode) {
  bool serverReached = false;
  std::shared_ptr<user::User> loaded;
  {
    user::UserService service(std::make_shared<base::Context>());
    loaded = service.loadUser(m_hint.value, m_hint.type, mode, &serverReached);
  }
  // Readers on other threads see the old user or the new one, never a user half replaced.
  const auto guard = replacing();
  // The logon-user flag speaks of the user it was found for, not of whoever comes next.
  if (!m_user || !loaded || loaded->DirectoryId != m_user->DirectoryId) m_windowsLogonUser = false;
  m_user = std::move(loaded);
  checkWindowsLogonUser();
  if (serverReached) m_unsynchronised = false;
}

void UserDataControl::checkWindowsLogonUser() {
  const char16_t* name = UDC_NAME(u"checkWindowsLogonUser");
  QL_trace(name, 0);
  const std::u16string sam = QL_get_user_name_sam();
  std::u16string domain, account;
  if (!user::splitString(sam, domain, account, u"\\")) return;
  try {
    if (base::isLocalComputer(domain.c_str())) return;
  } catch (const base::ExceptionStack& e) {
    // Without an answer the account cannot be shown to be a domain account.
    QL_trace_message(
        name,
        u"isLocalComputer failed with %S error %i (%S), treating %s as not a domain account.\n",
        e.getName().c_str(), static_cast<int>(e.getErrorCode()), e.describe().c_str(), sam.c_str());
    return;
  }
  std::u16string logonName;
  getActiveUser(Hint_Name, logonName);
  if (namesEqualIgnoringCase(sam, logonName)) m_windowsLogonUser = true;
}

int UserDataControl::loadUserData(int loadType, const UserHint& hint, bool reset_user,
                                  iUiControl* ui) {
  const char16_t* name = UDC_NAME(u"loadUserData");
  QL_trace(name, 0);
  const UserHint wanted = hint;  // the hint may be this control's own
  const user::SyncMode mode = modeForLoadType(loadType);
  const bool notice = ui != nullptr && mode != user::Sync_None;
  if (notice) showSyncNotice(mode, ui);

  LoadLocks& locks = loadLocks();
  QL_mutex_lock hold(&locks.load);
  // Replaced inside the load mutex, so that a load running on another thread keeps its own.
  {
    const auto guard = replacing();
    m_hint = wanted;
  }
  QL_trace_message(name, u"Doing loadUserData(%s) for user %s, reset_user is %s\n",
                   syncModeName(mode), m_hint.value.c_str(), boolText(reset_user));
  int result = 0;
  try {
    loadFromService(mode);
  } catch (const base::ExceptionStack& e) {
    QL_trace_message(name, u"loadUserData failed with %S error %i (%S)\n", e.getName().c_str(),
                     static_cast<int>(e.getErrorCode()), e.describe().c_str());
    // A failure that carries no code must still not read as success.
    result = e.getErrorCode() != 0 ? static_cast<int>(e.getErrorCode()) : kLoadFailed;
  } catch (...) {
    QL_trace_message(name, u"loadUserData failed (unrecognised error)\n");
    result = kLoadFailed;
  }
  if (notice) endSyncNotice(ui);
  if (result != 0 && reset_user) {
    const auto guard = replacing();
    m_user.reset();
    m_windowsLogonUser = false;
  }
  return result;
}

int UserDataControl::reloadUserData(int loadType, bool reset_user, iUiControl* ui) {
  const char16_t* name = UDC_NAME(u"reloadUserData");
  QL_trace(name, 0);
  UserHint hint;
  {
    const auto guard = replacing();
    hint = m_hint;
  }
  if (hint.value.empty()) {
    QL_trace_message(name, u"No username supplied with hint type %s. Fail.\n",
                     hintTypeName(hint.type));
    return kLoadFailed;
  }
  return loadUserData(loadType, hint, reset_user, ui);
}

void UserDataControl::storeUserData(iUiControl* ui, bool reload) {
  const char16_t* name = UDC_NAME(u"storeUserData");
  QL_trace(name, 0);
  if (!m_user) return;
  {
    user::UserService service(std::make_shared<base::Context>());
    service.storeUser(m_user, true);
  }
  m_unsynchronised = true;
  if (reload) {
    if (m_hint.value.empty())
      QL_trace_message(name, u"No username supplied with hint type %s. Fail.\n",
                       hintTypeName(m_hint.type));
    else
      reloadUserData(kLoadOptional, false, ui);
  }
  QL_trace_message(name, u"storeUserData exiting without throwing.\n");
}

void UserDataControl::updateTStamp() {
  QL_trace(UDC_NAME(u"updateTStamp"), 0);
  requireUser(UDC_NAME(u"updateTStamp"));
  m_user->setTStamp(base::currentTimeMillis());
}

// ---- The user and the hint ----

void UserDataControl::getActiveUser(int hintType, std::u16string& out) const {
  QL_trace(UDC_NAME(u"getActiveUser"), 0);
  if (!m_user) return;
  switch (hintType) {
    case Hint_Name:
      out = m_user->getLogonName();
      break;
    case Hint_UserDN:
      out = m_user->UserDN;
      break;
    case Hint_UUID:
      out = m_user->DirectoryId;
      break;
    default:
      break;
  }
}

void UserDataControl::getUserInternalNetBiosServerID(std::u16string& out) const {
  QL_trace(UDC_NAME(u"getUserInternalNetBiosServerID"), 0);
  if (m_user) out = m_user->UserInternalNetBiosServerID;
}

bool UserDataControl::matchesHint(const UserHint& hint) const {
  QL_trace(UDC_NAME(u"matchesHint"), 0);
  if (m_user) {
    std::u16string text;
    getActiveUser(hint.type, text);
    return !text.empty() && text == hint.value;
  }
  return !m_hint.value.empty() && m_hint.type == hint.type && m_hint.value == hint.value;
}

bool UserDataControl::anyCredentialAssigned() const {
  QL_trace(UDC_NAME(u"anyCredentialAssigned"), 0);
  return m_user &&
         (!m_user->passwords.empty() || !m_user->smartcards.empty() || !m_user->osTokens.empty());
}

bool UserDataControl::isPasswordAssigned() const {
  QL_trace(UDC_NAME(u"isPasswordAssigned"), 0);
  return m_user && !m_user->passwords.empty();
}

bool UserDataControl::isScPkiAssigned() const {
  QL_trace(UDC_NAME(u"isScPkiAssigned"), 0);
  return m_user && !m_user->smartcards.empty();
}

bool UserDataControl::isOsAssigned() const {
  QL_trace(UDC_NAME(u"isOsAssigned"), 0);
  return m_user && !m_user->osTokens.empty();
}

// ---- Key assignments ----

size_t UserDataControl::getKeyAssignmentCount() const {
  QL_trace(UDC_NAME(u"getKeyAssignmentCount"), 0);
  return requireUser(UDC_NAME(u"getKeyAssignmentCount")).keyAssignments.size();
}

std::shared_ptr<const user::KeyAssignment> UserDataControl::getKeyAssignment(size_t index) const {
  QL_trace(UDC_NAME(u"getKeyAssignment"), 0);
  const user::User& owner = requireUser(UDC_NAME(u"getKeyAssignment"));
  if (index >= owner.keyAssignments.size())
    throw base::InvalidParameter("Key assignment index out of range", ZPH_FILE, __LINE__);
  auto it = owner.keyAssignments.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(index));
  // Shares the user, so a reload of this control cannot pull the assignment away.
  return std::shared_ptr<const user::KeyAssignment>(m_user, &it->second);
}

std::vector<user::KeyAssignment> UserDataControl::getKeyAssignments(
    const std::u16string& keyGuid) const {
  QL_trace(UDC_NAME(u"getKeyAssignments"), 0);
  return requireUser(UDC_NAME(u"getKeyAssignments")).keyAssignmentsFor(keyGuid);
}

int UserDataControl::getTokenKeyAssignmentCount(int tokenType) const {
  QL_trace(UDC_NAME(u"getTokenKeyAssignmentCount"), 0);
  return requireUser(UDC_NAME(u"getTokenKeyAssignmentCount")).countKeyAssignments(tokenType);
}

bool UserDataControl::isTokenAssignedForKey(const JX_key_id& key, int tokenType) const {
  QL_trace(UDC_NAME(u"isTokenAssignedForKey"), 0);
  if (!m_user) return false;
  const QL_guid guid(key.get_guid());
  std::u16string guidText;
  for (const char* p = guid.str(); *p != '\0'; ++p)
    guidText.push_back(static_cast<unsigned char>(*p));
  try {
    for (const user::KeyAssignment& assignment : m_user->keyAssignmentsFor(guidText))
      if (assignment.TokenType == tokenType) return true;
  } catch (const user::NoSuchKeyAssignment&) {
  }
  return false;
}

bool UserDataControl::anyCredentialAssignedForKey(const JX_key_id& key) const {
  QL_trace(UDC_NAME(u"anyCredentialAssignedForKey"), 0);
  return isTokenAssignedForKey(key, 1) || isTokenAssignedForKey(key, 2);
}

// ---- The selected password row ----

user::Password* UserDataControl::selectedPassword() const {
  if (!isPasswordAssigned() || m_passwordIndex >= m_user->passwords.size()) return nullptr;
  return &m_user->passwords[m_passwordIndex];
}

std::string UserDataControl::getPasswordEnvelope() const {
  QL_trace(UDC_NAME(u"getPasswordEnvelope"), 0);
  return fieldOf(selectedPassword(), &user::Password::Data);
}

void UserDataControl::setPasswordEnvelope(const std::string& envelope) {
  QL_trace(UDC_NAME(u"setPasswordEnvelope"), 0);
  setField(selectedPassword(), &user::Password::Data, envelope);
}

std::string UserDataControl::getPasswordAuthData() const {
  QL_trace(UDC_NAME(u"getPasswordAuthData"), 0);
  return fieldOf(selectedPassword(), &user::Password::WrappedKeys);
}

int UserDataControl::getPasswordAutoId() const {
  QL_trace(UDC_NAME(u"getPasswordAutoId"), 0);
  return fieldOf(selectedPassword(), &user::Password::AutoId);
}

int UserDataControl::getPasswordFailedAttempts() const {
  QL_trace(UDC_NAME(u"getPasswordFailedAttempts"), 0);
  return fieldOf(selectedPassword(), &user::Password::FailedAttempts);
}

void UserDataControl::setPasswordFailedAttempts(int count) {
  QL_trace(UDC_NAME(u"setPasswordFailedAttempts"), 0);
  setField(selectedPassword(), &user::Password::FailedAttempts, count);
}

void UserDataControl::incrementPasswordFailedAttempts() {
  QL_trace(UDC_NAME(u"incrementPasswordFailedAttempts"), 0);
  if (user::Password* row = selectedPassword()) row->FailedAttempts = oneMore(row->FailedAttempts);
}

int UserDataControl::getPasswordState() const {
  return fieldOf(selectedPassword(), &user::Password::State);
}

void UserDataControl::setPasswordState(int state) {
  setField(selectedPassword(), &user::Password::State, state);
}

int UserDataControl::getPasswordUserAction() const {
  QL_trace(UDC_NAME(u"getPasswordUserAction"), 0);
  return fieldOf(selectedPassword(), &user::Password::UserAction);
}

void UserDataControl::setPasswordUserAction(int action) {
  QL_trace(UDC_NAME(u"setPasswordUserAction"), 0);
  user::Password* row = selectedPassword();
  if (!row) return;
  row->UserAction = action;
  storeUserData(nullptr, false);
}

// ---- The selected smartcard row ----

user::SmartcardPki* UserDataControl::selectedSmartcard() const {
  if (!isScPkiAssigned() || m_smartcardIndex >= m_user->smartcards.size()) return nullptr;
  return &m_user->smartcards[m_smartcardIndex];
}

std::string UserDataControl::getScPkiEnvelope() const {
  QL_trace(UDC_NAME(u"getScPkiEnvelope"), 0);
  return fieldOf(selectedSmartcard(), &user::SmartcardPki::AuthData);
}

void UserDataControl::setScPkiEnvelope(const std::string& envelope) {
  QL_trace(UDC_NAME(u"setScPkiEnvelope"), 0);
  setField(selectedSmartcard(), &user::SmartcardPki::AuthData, envelope);
}

std::string UserDataControl::getScPkiAuthData() const {
  QL_trace(UDC_NAME(u"getScPkiAuthData"), 0);
  return fieldOf(selectedSmartcard(), &user::SmartcardPki::WrappedKeys);
}

std::string UserDataControl::getScPkiRecoveryAuthData() const {
  QL_trace(UDC_NAME(u"getScPkiRecoveryAuthData"), 0);
  return fieldOf(selectedSmartcard(), &user::SmartcardPki::RWrappedKeys);
}

std::string UserDataControl::getScPkiRecoveryEnvelope() const {
  QL_trace(UDC_NAME(u"getScPkiRecoveryEnvelope"), 0);
  return fieldOf(selectedSmartcard(), &user::SmartcardPki::RecoveryData);
}

void UserDataControl::setScPkiRecoveryEnvelope(const std::string& envelope) {
  QL_trace(UDC_NAME(u"setScPkiRecoveryEnvelope"), 0);
  setField(selectedSmartcard(), &user::SmartcardPki::RecoveryData, envelope);
}

int UserDataControl::getScPkiAutoId() const {
  QL_trace(UDC_NAME(u"getScPkiAutoId"), 0);
  return fieldOf(selectedSmartcard(), &user::SmartcardPki::AutoId);
}

int UserDataControl::getScPkiFailedAttempts() const {
  QL_trace(UDC_NAME(u"getScPkiFailedAttempts"), 0);
  return fieldOf(selectedSmartcard(), &user::SmartcardPki::FailedAttempts);
}

void UserDataControl::setScPkiFailedAttempts(int count) {
  QL_trace(UDC_NAME(u"setScPkiFailedAttempts"), 0);
  setField(selectedSmartcard(), &user::SmartcardPki::FailedAttempts, count);
}

void UserDataControl::incrementScPkiFailedAttempts() {
  QL_trace(UDC_NAME(u"incrementScPkiFailedAttempts"), 0);
  if (user::SmartcardPki* row = selectedSmartcard())
    row->FailedAttempts = oneMore(row->FailedAttempts);
}

int UserDataControl::getScPkiState() const {
  return fieldOf(selectedSmartcard(), &user::SmartcardPki::State);
}

void UserDataControl::setScPkiState(int state) {
  setField(selectedSmartcard(), &user::SmartcardPki::State, state);
}

int UserDataControl::getScPkiUserAction() const {
  QL_trace(UDC_NAME(u"getScPkiUserAction"), 0);
  return fieldOf(selectedSmartcard(), &user::SmartcardPki::UserAction);
}

void UserDataControl::setScPkiUserAction(int action) {
  QL_trace(UDC_NAME(u"setScPkiUserAction"), 0);
  user::SmartcardPki* row = selectedSmartcard();
  if (!row) return;
  row->UserAction = action;
  storeUserData(nullptr, false);
}

bool UserDataControl::loadScPkiCertificate() {
  QL_trace(UDC_NAME(u"loadScPkiCertificate"), 0);
  const user::SmartcardPki* row = selectedSmartcard();
  if (!row) return false;
  m_certificate = row->certificate;
  return true;
}

bool UserDataControl::getScPkiCertCrl() {
  QL_trace(UDC_NAME(u"getScPkiCertCrl"), 0);
  return loadScPkiCertificate() && m_certificate.CRL;
}

std::string UserDataControl::getScPkiCertData() {
  QL_trace(UDC_NAME(u"getScPkiCertData"), 0);
  if (!loadScPkiCertificate()) return std::string();
  return m_certificate.CertificateDer;
}

// ---- Recovery counters ----

template <typename Change>
void UserDataControl::changeRecoveryRecord(const char16_t* operation, Change change) {
  QL_trace(operation, 0);
  user::SmartcardPki* row = selectedSmartcard();
  if (!row) return;
  SmartcardRecoveryData record = parseRecoveryRecord(row->RecoveryData);
  change(record);
  row->RecoveryData = record.toProtobuf();
  m_user->setTStamp(base::currentTimeMillis());
}

void UserDataControl::setSCRecoveryPasswordFailedAttempts(int count) {
  changeRecoveryRecord(UDC_NAME(u"setSCRecoveryPasswordFailedAttempts"),
                       [count](SmartcardRecoveryData& r) { r.setFailedAttempts(count); });
}

uint32_t UserDataControl::getSCRecoveryPasswordFailedAttempts() const {
  QL_trace(UDC_NAME(u"getSCRecoveryPasswordFailedAttempts"), 0);
  const user::SmartcardPki* row = selectedSmartcard();
  if (!row) return 0;
  return static_cast<uint32_t>(parseRecoveryRecord(row->RecoveryData).getFailedAttempts());
}

void UserDataControl::incrementSCRecoveryPasswordFailedAttempts() {
  changeRecoveryRecord(UDC_NAME(u"incrementSCRecoveryPasswordFailedAttempts"),
                       [](SmartcardRecoveryData& r) { r.addFailedAttempt(); });
}

void UserDataControl::setSCRecoveryPasswordUsedAttempts(int count) {
  changeRecoveryRecord(UDC_NAME(u"setSCRecoveryPasswordUsedAttempts"),
                       [count](SmartcardRecoveryData& r) { r.setUsedAttempts(count); });
}

uint32_t UserDataControl::getSCRecoveryPasswordUsedAttempts() const {
  QL_trace(UDC_NAME(u"getSCRecoveryPasswordUsedAttempts"), 0);
  const user::SmartcardPki* row = selectedSmartcard();
  if (!row) return 0;
  return static_cast<uint32_t>(parseRecoveryRecord(row->RecoveryData).getUsedAttempts());
}

void UserDataControl::incrementSCRecoveryPasswordUsedAttempts() {
  changeRecoveryRecord(UDC_NAME(u"incrementSCRecoveryPasswordUsedAttempts"),
                       [](SmartcardRecoveryData& r) { r.addUsedAttempt(); });
}

// ---- The OS token ----

user::OStoken UserDataControl::getOsToken() const {
  QL_trace(UDC_NAME(u"getOsToken"), 0);
  if (!isOsAssigned() || m_osTokenIndex >= m_user->osTokens.size()) return user::OStoken();
  return m_user->osTokens[m_osTokenIndex];
}

void userDirectoryOf(UserDataControl* user, iUiControl* ui, std::u16string& out) {
  if (user == nullptr) return;
  if (user->getUserDirectoryId(out)) return;
  if (user->isUserLoaded()) {
    user->getActiveUser(1, out);
    return;
  }
  if (ui != nullptr) {
    QL_string name;
    int result = 0;
    ui->getUserNameResponse(name, result);
    out = name.wstr() != nullptr ? name.wstr() : u"";
    return;
  }
  out = u"unknown";
}

}  // namespace vyr::zph::authprovider
