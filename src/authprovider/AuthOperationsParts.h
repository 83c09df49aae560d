// What the controller's operations (finding the user, authenticating, loading keys) reach
// beyond the controller itself, as narrow interfaces: the module adapts the real classes,
// tests wire doubles.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "authprovider/UserHint.h"
#include "base/SecureBuffer.h"
#include "clients/JX_key_id.h"
#include "framework/QL_string.h"
#include "platform/win32.h"
#include "user/KeyAssignment.h"

class NK_sso_data;

namespace vyr::zph::authprovider {

class UserDataControl;
class iUiControl;

// One user's records as UserDataControl holds them (its load types and never-throwing
// loads); a copy shares the loaded user.
class IUserRecords {
 public:
  virtual ~IUserRecords() = default;
  virtual std::unique_ptr<IUserRecords> copy() const = 0;
  virtual void assign(const IUserRecords& other) = 0;
  // What the dialogs are handed; may be null.
  virtual UserDataControl* control() = 0;

  virtual int loadUserData(int loadType, const UserHint& hint, bool resetUser, iUiControl* ui) = 0;
  virtual int reloadUserData(int loadType, bool resetUser, iUiControl* ui) = 0;
  // Forgets the loaded user (the server no longer knows it); the hint stays.
  virtual void dropUser() = 0;

  virtual bool isUserLoaded() const = 0;
  virtual void getActiveUser(int hintType, std::u16string& out) const = 0;
  virtual void getUserInternalNetBiosServerID(std::u16string& out) const = 0;
  virtual bool matchesHint(const UserHint& hint) const = 0;
  virtual const UserHint& getHint() const = 0;
  virtual bool isUnsynchronised() const = 0;
  virtual bool isWindowsLogonUser() const = 0;
  virtual bool isUserChosen() const = 0;
  virtual void setUserChosen(bool chosen) = 0;

  virtual bool anyCredentialAssigned() const = 0;
  virtual bool isPasswordAssigned() const = 0;
  virtual bool isScPkiAssigned() const = 0;
  virtual bool isOsAssigned() const = 0;
  virtual int getTokenKeyAssignmentCount(int tokenType) const = 0;
  virtual bool isTokenAssignedForKey(const JX_key_id& key, int tokenType) const = 0;
  virtual bool anyCredentialAssignedForKey(const JX_key_id& key) const = 0;
  // Every assignment, in order; empty without a user.
  virtual std::vector<user::KeyAssignment> keyAssignments() const = 0;
  virtual std::vector<user::KeyAssignment> getKeyAssignments(
      const std::u16string& keyGuid) const = 0;

  // Serialised Keys messages of the selected rows; empty without a row.
  virtual std::string getPasswordAuthData() const = 0;
  virtual std::string getScPkiAuthData() const = 0;
  virtual std::string getScPkiRecoveryAuthData() const = 0;
  virtual std::string getOsTokenWrappedKeys() const = 0;
  // The key the server protected for the OS token's key pair; empty until it answered.
  virtual std::string getOsTokenData() const = 0;
  // The OS token's private key under the data-protection API; empty until initialised.
  virtual std::string getOsTokenKivComm() const = 0;
  // The OS-token row's DirectoryId.
  virtual std::u16string getOsTokenDirectoryId() const = 0;
  virtual int getPasswordState() const = 0;
  virtual int getScPkiState() const = 0;
  virtual int getScPkiFailedAttempts() const = 0;
  virtual int getPasswordUserAction() const = 0;
  virtual int getScPkiUserAction() const = 0;
  virtual void setPasswordUserAction(int action) = 0;
  virtual void setScPkiUserAction(int action) = 0;
};

class IUserRecordsFactory {
 public:
  virtual ~IUserRecordsFactory() = default;
  // No user; an empty Hint_Name hint.
  virtual std::unique_ptr<IUserRecords> make() = 0;
  // The synchronisation mode from policy (user::SyncMode).
  virtual int userDataSyncMode() = 0;
  // The hint for a typed name: a mail address, a directory DN or a logon name.
  virtual UserHint hintFromText(const std::u16string& text) = 0;
};

// The password control's operations used here.
class IAuthPassword {
 public:
  virtual ~IAuthPassword() = default;
  virtual bool authenticateUser(IUserRecords& user, const QL_string& secret, bool silent) = 0;
  virtual bool isPasswordChangeRequired(IUserRecords& user) = 0;
  // Days until the password expires, below 0 when no warning is due.
  virtual int isPasswordChangeWarningRequired(IUserRecords& user) = 0;
  virtual bool changePassword(IUserRecords& user, int mode, const QL_string& secret) = 0;
  virtual void showTimeoutIfRequired(IUserRecords& user) = 0;
  virtual base::SecureBuffer getIkeyData() = 0;
  virtual bool isAuthenticated() = 0;
  virtual void keysLoaded() = 0;
  virtual void keysUnloaded() = 0;
};

// The smartcard control's operations used here.
class IAuthSmartcard {
 public:
  virtual ~IAuthSmartcard() = default;
  virtual bool isSmartcardPresent() = 0;
  // The card's subject DN, read without a PIN; false, dn unchanged, when none can be read.
  virtual bool getScUserDN(IUserRecords& user, std::u16string& dn) = 0;
  // recovery: secret is the recovery password. readerName: the reader that holds the card.
  virtual bool authenticateUser(IUserRecords& user, const QL_string& secret, bool recovery,
                                std::u16string& readerName, bool silent, bool singleSignOn) = 0;
  virtual bool changePIN(IUserRecords& user, const QL_string& pin) = 0;
  virtual bool changeRecoveryPassword(IUserRecords& user, const QL_string& password) = 0;
  virtual base::SecureBuffer getIkeyData() = 0;
  // With the card or with the recovery password.
  virtual bool isAuthenticated() = 0;
  virtual bool isAuthenticatedWithCard() = 0;
  virtual bool isAuthenticatedWithRecovery() = 0;
  virtual void keysLoaded(bool byRecovery) = 0;
  virtual void keysUnloaded() = 0;
};

// The key manager's operations used here.
class IAuthKeys {
 public:
  virtual ~IAuthKeys() = default;
  virtual bool loadKeys(base::SecureBuffer& intermediateKey, const std::string& keys,
                        int tokenType) = 0;
  virtual bool unloadKey(const WCHAR* guid) = 0;
  virtual bool unloadAllKeys() = 0;
  virtual bool isKeyLoaded(const JX_key_id& keyId) = 0;
  virtual int getUserLoadedKeyCount(const WCHAR* account) = 0;
};

// The single-sign-on record in the vault; the vault client's status.
class IAuthSsoSource {
 public:
  virtual ~IAuthSsoSource() = default;
  virtual int32_t retrieve_sso_data(NK_sso_data& out) = 0;
};

// The calling thread's account and whether a domain names this computer.
class IAuthIdentity {
 public:
  virtual ~IAuthIdentity() = default;
  virtual std::u16string userNameSam() = 0;
  // May throw as vyr::zph::base::isLocalComputer does.
  virtual bool isLocalComputer(const WCHAR* domain) = 0;
};

// The newest logged-user record's DirectoryId; false (traced) when there is none or on any
// failure.
class ILastLogonReader {
 public:
  virtual ~ILastLogonReader() = default;
  virtual bool getLastLoggedInUser(std::u16string& directoryId) = 0;
};

// Waits between two single-sign-on attempts.
class IAuthSleeper {
 public:
  virtual ~IAuthSleeper() = default;
  virtual void sleep(DWORD milliseconds) = 0;
};

}  // namespace vyr::zph::authprovider
