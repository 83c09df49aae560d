// The operations' parts that the system already has: the key manager, the vault's
// single-sign-on record, the Windows identity, the last logged-on user and the sleep.
#pragma once

#include <memory>

#include "authprovider/AuthOperationsParts.h"
#include "authprovider/KeyManager.h"
#include "authprovider/PasswordControl.h"
#include "authprovider/UserDataControl.h"

namespace vyr::zph::authprovider {

// The active user's records in a UserDataControl.
class UserDataRecords : public IUserRecords {
 public:
  UserDataRecords() = default;
  explicit UserDataRecords(const UserDataControl& control) : m_control(control) {}

  std::unique_ptr<IUserRecords> copy() const override;
  void assign(const IUserRecords& other) override;
  UserDataControl* control() override { return &m_control; }
  int loadUserData(int loadType, const UserHint& hint, bool resetUser, iUiControl* ui) override;
  int reloadUserData(int loadType, bool resetUser, iUiControl* ui) override;
  void dropUser() override;
  bool isUserLoaded() const override { return m_control.isUserLoaded(); }
  void getActiveUser(int hintType, std::u16string& out) const override;
  void getUserInternalNetBiosServerID(std::u16string& out) const override;
  bool matchesHint(const UserHint& hint) const override { return m_control.matchesHint(hint); }
  const UserHint& getHint() const override { return m_control.getHint(); }
  bool isUnsynchronised() const override { return m_control.isUnsynchronised(); }
  bool isWindowsLogonUser() const override { return m_control.isWindowsLogonUser(); }
  bool isUserChosen() const override { return m_control.isUserChosen(); }
  void setUserChosen(bool chosen) override { m_control.setUserChosen(chosen); }
  bool anyCredentialAssigned() const override { return m_control.anyCredentialAssigned(); }
  bool isPasswordAssigned() const override { return m_control.isPasswordAssigned(); }
  bool isScPkiAssigned() const override { return m_control.isScPkiAssigned(); }
  bool isOsAssigned() const override { return m_control.isOsAssigned(); }
  int getTokenKeyAssignmentCount(int tokenType) const override;
  bool isTokenAssignedForKey(const JX_key_id& key, int tokenType) const override;
  bool anyCredentialAssignedForKey(const JX_key_id& key) const override;
  std::vector<user::KeyAssignment> keyAssignments() const override;
  std::vector<user::KeyAssignment> getKeyAssignments(const std::u16string& keyGuid) const override;
  std::string getPasswordAuthData() const override { return m_control.getPasswordAuthData(); }
  std::string getScPkiAuthData() const override { return m_control.getScPkiAuthData(); }
  std::string getScPkiRecoveryAuthData() const override {
    return m_control.getScPkiRecoveryAuthData();
  }
  std::string getOsTokenWrappedKeys() const override { return m_control.getOsToken().WrappedKeys; }
  std::string getOsTokenData() const override { return m_control.getOsToken().Data; }
  std::string getOsTokenKivComm() const override { return m_control.getOsToken().KivComm; }
  std::u16string getOsTokenDirectoryId() const override {
    return m_control.getOsToken().DirectoryId;
  }
  int getPasswordState() const override { return m_control.getPasswordState(); }
  int getScPkiState() const override { return m_control.getScPkiState(); }
  int getScPkiFailedAttempts() const override { return m_control.getScPkiFailedAttempts(); }
  int getPasswordUserAction() const override { return m_control.getPasswordUserAction(); }
  int getScPkiUserAction() const override { return m_control.getScPkiUserAction(); }
  void setPasswordUserAction(int action) override { m_control.setPasswordUserAction(action); }
  void setScPkiUserAction(int action) override { m_control.setScPkiUserAction(action); }

 private:
  UserDataControl m_control;
};

class UserDataRecordsFactory : public IUserRecordsFactory {
 public:
  std::unique_ptr<IUserRecords> make() override { return std::make_unique<UserDataRecords>(); }
  int userDataSyncMode() override { return UserDataControl::userDataSyncMode(); }
  UserHint hintFromText(const std::u16string& text) override { return UserHint::fromText(text); }
};

// The password credential of PasswordControl; the records must be UserDataRecords.
class PasswordControlCredential : public IAuthPassword {
 public:
  explicit PasswordControlCredential(std::shared_ptr<PasswordControl> control)
      : m_control(std::move(control)) {}
  bool authenticateUser(IUserRecords& user, const QL_string& secret, bool silent) override;
  bool isPasswordChangeRequired(IUserRecords& user) override;
  int isPasswordChangeWarningRequired(IUserRecords& user) override;
  bool changePassword(IUserRecords& user, int mode, const QL_string& secret) override;
  void showTimeoutIfRequired(IUserRecords& user) override;
  base::SecureBuffer getIkeyData() override { return m_control->getIkeyData(); }
  bool isAuthenticated() override { return m_control->isAuthenticated(); }
  void keysLoaded() override { m_control->keysLoaded(); }
  void keysUnloaded() override { m_control->keysUnloaded(); }

 private:
  std::shared_ptr<PasswordControl> m_control;
};

class KeyManagerKeys : public IAuthKeys {
 public:
  bool loadKeys(base::SecureBuffer& intermediateKey, const std::string& keys,
                int tokenType) override;
  bool unloadKey(const WCHAR* guid) override;
  bool unloadAllKeys() override;
  bool isKeyLoaded(const JX_key_id& keyId) override;
  int getUserLoadedKeyCount(const WCHAR* account) override;

 private:
  KeyManager m_keys;
};

// A new vault-driver client for each record.
class VaultSsoSource : public IAuthSsoSource {
 public:
  int32_t retrieve_sso_data(NK_sso_data& out) override;
};

class SystemIdentity : public IAuthIdentity {
 public:
  std::u16string userNameSam() override;
  bool isLocalComputer(const WCHAR* domain) override;
};

// Asks a new user service on a new default context.
class UserServiceLastLogon : public ILastLogonReader {
 public:
  bool getLastLoggedInUser(std::u16string& directoryId) override;
};

class SystemSleeper : public IAuthSleeper {
 public:
  void sleep(DWORD milliseconds) override;
};

}  // namespace vyr::zph::authprovider
