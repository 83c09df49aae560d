// The records of one user for the authentication flow: the loaded user with its token rows
// and key assignments, the hint that named it, and how it was loaded and chosen. Loads go
// through the user service in a synchronisation mode; copies share the loaded user.
// One thread changes a control at a time; loads of all controls run one at a time. Readers on
// other threads hold the replacement lock, which a control given one takes around every
// change of its user and hint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "authprovider/UserHint.h"
#include "user/Certificate.h"
#include "user/KeyAssignment.h"
#include "user/OStoken.h"
#include "user/SyncMode.h"

class JX_key_id;

namespace vyr::zph::user {
class User;
class Password;
class SmartcardPki;
}  // namespace vyr::zph::user

namespace vyr::zph::authprovider {

class iUiControl;

class UserDataControl {
 public:
  // Load types of loadUserData.
  static constexpr int kLoadLocal = 1;
  static constexpr int kLoadByPolicy = 2;
  static constexpr int kLoadOptional = 3;
  static constexpr int kLoadForced = 4;

  // No user; hint Hint_Name with an empty value; every flag false.
  UserDataControl();
  // Shares the loaded user; copies the hint, the selection, the cached certificate and the
  // flags.
  UserDataControl(const UserDataControl& other);
  // Keeps this control's replacement lock and takes it around the copy.
  UserDataControl& operator=(const UserDataControl& other);
  virtual ~UserDataControl();

  // The lock other threads hold to read this control (the controller lock, for the loaded
  // user). A load takes it inside the load mutex, only around putting the hint and the new
  // user in place, so no caller may start a load while holding it. Not copied.
  void setReplacementLock(std::recursive_mutex* lock) { m_replacementLock = lock; }

  virtual bool isUserLoaded() const;
  // False, out unchanged, with no user.
  virtual bool getUserDirectoryId(std::u16string& out) const;
  virtual void setScPkiState(int state);
  virtual int getScPkiState() const;
  // A serialised SmartcardRecoveryData message.
  virtual std::string getScPkiRecoveryEnvelope() const;
  // The counters kept in the smartcard row's recovery record. Reads and writes raise
  // GenericProtobufError when the record does not parse, and the record's own errors
  // (InitialisationFailure) when it cannot be written back. A write changes the row and the
  // user's time stamp only; storeUserData keeps it.
  virtual void setSCRecoveryPasswordFailedAttempts(int count);
  virtual uint32_t getSCRecoveryPasswordFailedAttempts() const;
  virtual void incrementSCRecoveryPasswordFailedAttempts();
  virtual void setSCRecoveryPasswordUsedAttempts(int count);
  virtual uint32_t getSCRecoveryPasswordUsedAttempts() const;
  virtual void incrementSCRecoveryPasswordUsedAttempts();

  // Loads the user the hint names (load types above; any other value is kLoadLocal). With ui
  // and a mode that may reach the server, the synchronise notice is up for the load (once for
  // overlapping loads). Never throws: 0, the failure's error code, or 9802. A failed load
  // keeps the previous user unless reset_user drops it; the hint is replaced either way.
  int loadUserData(int loadType, const UserHint& hint, bool reset_user, iUiControl* ui);
  // loadUserData with the stored hint; 9802 when its value is empty.
  int reloadUserData(int loadType, bool reset_user, iUiControl* ui);
  // Stores the user with every row (nothing without a user) and marks it unsynchronised;
  // with reload, loads it again (kLoadOptional). The user service's errors reach the caller.
  void storeUserData(iUiControl* ui, bool reload);
  // The user's TStamp := now. InitialisationFailure without a user.
  void updateTStamp();
  // From policy: "attempt_preauth_sync" false gives Sync_None, else "allow_offline_auth"
  // false gives Sync_Forced, else Sync_Optional.
  static user::SyncMode userDataSyncMode();

  // The loaded user's text for a hint type (logon name, DN or directory id); out unchanged
  // for Hint_Email, another type or no user.
  void getActiveUser(int hintType, std::u16string& out) const;
  void getUserInternalNetBiosServerID(std::u16string& out) const;
  // With a user: its text for the hint's type equals the hint's value (an empty text never
  // matches). Without: the stored hint is the same, with a value.
  bool matchesHint(const UserHint& hint) const;
  const UserHint& getHint() const { return m_hint; }

  bool anyCredentialAssigned() const;
  bool isPasswordAssigned() const;
  bool isScPkiAssigned() const;
  bool isOsAssigned() const;

  // The key-assignment queries raise InitialisationFailure without a user.
  size_t getKeyAssignmentCount() const;
  // In KeyGUID order; InvalidParameter for an index at or past the count. The assignment
  // stays valid for as long as the caller holds it, also past a reload.
  std::shared_ptr<const user::KeyAssignment> getKeyAssignment(size_t index) const;
  // NoSuchKeyAssignment when the user has none for the key.
  std::vector<user::KeyAssignment> getKeyAssignments(const std::u16string& keyGuid) const;
  // tokenType 1 password, 2 smartcard, 3 OS token.
  int getTokenKeyAssignmentCount(int tokenType) const;
  // False with no user or no assignment for the key.
  bool isTokenAssignedForKey(const JX_key_id& key, int tokenType) const;
  // A password or smartcard assignment (not the OS token).
  bool anyCredentialAssignedForKey(const JX_key_id& key) const;

  // The selected password row (the first). Without a user or a row: 0, false or empty bytes,
  // and setters do nothing.
  std::string getPasswordEnvelope() const;
  void setPasswordEnvelope(const std::string& envelope);
  // A serialised Keys message.
  std::string getPasswordAuthData() const;
  int getPasswordAutoId() const;
  int getPasswordFailedAttempts() const;
  void setPasswordFailedAttempts(int count);
  void incrementPasswordFailedAttempts();
  int getPasswordState() const;
  void setPasswordState(int state);
  int getPasswordUserAction() const;
  // Stores the user (no ui, no reload) when a row exists.
  void setPasswordUserAction(int action);

  // The selected smartcard row (the first), likewise.
  std::string getScPkiEnvelope() const;
  void setScPkiEnvelope(const std::string& envelope);
  std::string getScPkiAuthData() const;
  std::string getScPkiRecoveryAuthData() const;
  void setScPkiRecoveryEnvelope(const std::string& envelope);
  int getScPkiAutoId() const;
  int getScPkiFailedAttempts() const;
  void setScPkiFailedAttempts(int count);
  void incrementScPkiFailedAttempts();
  int getScPkiUserAction() const;
  // Stores the user (no ui, no reload) when a row exists.
  void setScPkiUserAction(int action);
  // Copies the row's certificate into the cache; false with no row.
  bool loadScPkiCertificate();
  // From a fresh copy of the row's certificate: the revocation flag, the DER bytes.
  bool getScPkiCertCrl();
  std::string getScPkiCertData();

  // A copy of the selected OS-token row; an empty OStoken with no row.
  user::OStoken getOsToken() const;

  bool isWindowsLogonUser() const { return m_windowsLogonUser; }
  bool wasSyncWarningShown() const { return m_syncWarningShown; }
  bool isUserChosen() const { return m_userChosen; }
  void setUserChosen(bool chosen) { m_userChosen = chosen; }
  // Stored locally since the last load that reached the server.
  bool isUnsynchronised() const { return m_unsynchronised; }

 private:
  user::Password* selectedPassword() const;
  user::SmartcardPki* selectedSmartcard() const;
  const user::User& requireUser(const char16_t* operation) const;
  // Steps of loadUserData.
  void showSyncNotice(user::SyncMode mode, iUiControl* ui);
  void endSyncNotice(iUiControl* ui);
  void loadFromService(user::SyncMode mode);
  void checkWindowsLogonUser();
  // Holds the replacement lock, when there is one.
  std::unique_lock<std::recursive_mutex> replacing() const;
  // Changes the selected smartcard row's recovery record; nothing with no row.
  template <typename Change>
  void changeRecoveryRecord(const char16_t* operation, Change change);

  std::shared_ptr<user::User> m_user;
  UserHint m_hint;
  uint64_t m_passwordIndex = 0;
  uint64_t m_smartcardIndex = 0;
  uint64_t m_osTokenIndex = 0;
  user::Certificate m_certificate;
  bool m_unsynchronised = false;
  bool m_windowsLogonUser = false;
  bool m_syncWarningShown = false;
  bool m_userChosen = false;
  std::recursive_mutex* m_replacementLock = nullptr;
};

// "Sync_None", "Sync_Optional", "Sync_Forced", "sync mode unknown".
const char16_t* syncModeName(int mode);

// The directory name an event names the user by: the stored directory id, else the loaded
// user's name, else the name the dialog was answered with, else "unknown". Nothing for no user.
void userDirectoryOf(UserDataControl* user, iUiControl* ui, std::u16string& out);

}  // namespace vyr::zph::authprovider
