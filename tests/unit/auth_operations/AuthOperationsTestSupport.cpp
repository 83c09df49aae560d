#include "AuthOperationsTestSupport.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "base/ComputerName.h"
#include "clients/NK_sso_data.h"
#include "dialogs/DialogJournal.h"
#include "framework/QL_guid.h"
#include "platform/registry.h"
#include "proto/KeyProtocolBuffer.pb.h"

namespace authops_test {

namespace pb = com::varnok::zph::protocolBuffers;

BOOL answerComputerName(const std::u16string& name, LPWSTR buffer, LPDWORD size) {
  if (*size <= name.size()) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = 0;
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

std::string keysWithStatuses(const std::vector<std::string>& statuses) {
  pb::Keys message;
  message.set_iv("0123456789abcdef");
  int id = 1;
  for (const auto& status : statuses) {
    pb::Key* key = message.add_key();
    key->set_guid("guid" + std::to_string(id));
    key->set_keyid(id);
    key->set_assignmentid(id);
    key->set_status(status);
    key->mutable_envelope()->set_originalsize(32);
    key->mutable_envelope()->set_algorithm(pb::Envelope::AES);
    key->mutable_envelope()->set_wrappedkey("wrapped");
    ++id;
  }
  return message.SerializeAsString();
}

std::u16string UserSpec::textFor(int hintType) const {
  switch (hintType) {
    case Hint_Name:
      return logonName;
    case Hint_UserDN:
      return userDn;
    case Hint_UUID:
      return directoryId;
    case Hint_Email:
      return mail;
    default:
      return u"";
  }
}

std::shared_ptr<UserSpec> passwordUser(const std::u16string& logonName, const std::u16string& id) {
  auto user = std::make_shared<UserSpec>();
  user->logonName = logonName;
  user->directoryId = id;
  user->netBiosDomain = logonName.substr(0, logonName.find(u'\\'));
  user->hasPassword = true;
  user->passwordKeys = keysWithStatuses({"ACTIVE"});
  vyr::zph::user::KeyAssignment assignment;
  assignment.KeyGUID = u"{11111111-0000-0000-0000-000000000001}";
  assignment.TokenType = TOKEN_PASSWORD;
  user->assignments.push_back(assignment);
  return user;
}

std::shared_ptr<UserSpec> UserWorld::find(const std::vector<std::shared_ptr<UserSpec>>& list,
                                          const UserHint& hint) const {
  for (const auto& user : list) {
    const std::u16string text = user->textFor(hint.type);
    if (!text.empty() && text == hint.value) return user;
  }
  return nullptr;
}

std::unique_ptr<IUserRecords> FakeUserRecords::copy() const {
  auto made = std::make_unique<FakeUserRecords>(m_world);
  made->assign(*this);
  return made;
}

void FakeUserRecords::assign(const IUserRecords& other) {
  const auto& from = dynamic_cast<const FakeUserRecords&>(other);
  m_user = from.m_user;
  m_hint = from.m_hint;
  m_chosen = from.m_chosen;
}

static std::string narrow(const std::u16string& text) {
  return std::string(text.begin(), text.end());
}

void FakeUserRecords::expectReplacementLockFree() const {
  if (replacementLock == nullptr) return;
  // Held by the caller when another thread cannot take it.
  bool free = false;
  std::thread probe([&] {
    free = replacementLock->try_lock();
    if (free) replacementLock->unlock();
  });
  probe.join();
  EXPECT_TRUE(free) << "a load started under the controller lock";
}

int FakeUserRecords::loadUserData(int loadType, const UserHint& hint, bool resetUser,
                                  iUiControl* ui) {
  expectReplacementLockFree();
  m_hint = hint;
  if (resetUser) m_user.reset();
  const bool server = loadType != 1 && m_world->syncMode != 1;
  m_world->loads.push_back((server ? "server " : "local ") + narrow(hint.value) +
                           (ui ? " ui" : ""));
  if (server) {
    if (m_world->serverTimesOut) {
      if (m_world->syncMode == 3) return 10102;
    } else {
      auto known = m_world->find(m_world->server, hint);
      auto local = m_world->find(m_world->local, hint);
      if (!known) {
        if (local)
          m_world->local.erase(std::find(m_world->local.begin(), m_world->local.end(), local));
        return 9800;
      }
      if (!local) m_world->local.push_back(known);
      m_user = known;
      return 0;
    }
  }
  auto local = m_world->find(m_world->local, hint);
  if (!local) return 9800;
  m_user = local;
  return 0;
}

int FakeUserRecords::reloadUserData(int loadType, bool resetUser, iUiControl* ui) {
  if (m_hint.value.empty()) return 9802;
  const UserHint hint = m_hint;
  return loadUserData(loadType, hint, resetUser, ui);
}

void FakeUserRecords::getActiveUser(int hintType, std::u16string& out) const {
  if (m_user && hintType != Hint_Email) out = m_user->textFor(hintType);
}

void FakeUserRecords::getUserInternalNetBiosServerID(std::u16string& out) const {
  if (m_user) out = m_user->netBiosDomain;
}

bool FakeUserRecords::matchesHint(const UserHint& hint) const {
  if (m_user) {
    const std::u16string text = m_user->textFor(hint.type);
    return !text.empty() && text == hint.value;
  }
  return !m_hint.value.empty() && m_hint.type == hint.type && m_hint.value == hint.value;
}

bool FakeUserRecords::anyCredentialAssigned() const {
  return m_user && (m_user->hasPassword || m_user->hasSmartcard || m_user->hasOsToken);
}

int FakeUserRecords::getTokenKeyAssignmentCount(int tokenType) const {
  int count = 0;
  for (const auto& a : keyAssignments()) count += a.TokenType == tokenType ? 1 : 0;
  return count;
}

static std::u16string guidText(const JX_key_id& key) {
  if (key.get_guid() == nullptr) return u"";
  return std::u16string(QL_guid(key.get_guid()).wstr());
}

bool FakeUserRecords::isTokenAssignedForKey(const JX_key_id& key, int tokenType) const {
  for (const auto& a : keyAssignments()) {
    if (a.TokenType == tokenType && a.KeyGUID == guidText(key)) return true;
  }
  return false;
}

bool FakeUserRecords::anyCredentialAssignedForKey(const JX_key_id& key) const {
  return isTokenAssignedForKey(key, TOKEN_PASSWORD) || isTokenAssignedForKey(key, TOKEN_SMARTCARD);
}

std::vector<vyr::zph::user::KeyAssignment> FakeUserRecords::keyAssignments() const {
  return m_user ? m_user->assignments : std::vector<vyr::zph::user::KeyAssignment>();
}

std::vector<vyr::zph::user::KeyAssignment> FakeUserRecords::getKeyAssignments(
    const std::u16string& guid) const {
  std::vector<vyr::zph::user::KeyAssignment> out;
  for (const auto& a : keyAssignments()) {
    if (a.KeyGUID == guid) out.push_back(a);
  }
  return out;
}

UserHint FakeUserFactory::hintFromText(const std::u16string& text) {
  if (std::count(text.begin(), text.end(), u'@') == 1) return UserHint(Hint_Email, text);
  if (text.find(u"CN=") != std::u16string::npos) return UserHint(Hint_UserDN, text);
  return UserHint(Hint_Name, text);
}

bool FakePassword::authenticateUser(IUserRecords&, const QL_string& secret, bool silent) {
  const std::u16string typed = secret.wstr() != nullptr ? secret.wstr() : u"";
  attempts.push_back((silent ? u"silent:" : u"loud:") + typed);
  return typed == correct;
}

bool FakeSmartcard::authenticateUser(IUserRecords&, const QL_string& pin, bool,
                                     std::u16string& reader, bool, bool) {
  const std::u16string typed = pin.wstr() != nullptr ? pin.wstr() : u"";
  pins.push_back(typed);
  reader = u"Reader 0";
  if (typed == correctPin) return true;
  // As the user records count: the largest count stays where it is.
  if (row && row->smartcardFailedAttempts < std::numeric_limits<int>::max())
    ++row->smartcardFailedAttempts;
  return false;
}

bool FakeOsToken::logon(IUserRecords&, vyr::zph::base::SecureBuffer& key, std::string& wrapped) {
  if (!logonSucceeds) return false;
  key.assign(std::string("ikey-os"));
  wrapped = keysWithStatuses({"ACTIVE"});
  m_loggedOn.store(true);
  return true;
}

bool FakeKeys::loadKeys(vyr::zph::base::SecureBuffer& key, const std::string&, int tokenType) {
  loads.push_back(std::to_string(tokenType) + ":" + key.toString());
  return loadSucceeds;
}

bool FakeKeys::unloadKey(const WCHAR* guid) {
  unloaded.push_back(guid);
  return unloadSucceeds;
}

bool FakeKeys::unloadAllKeys() {
  ++unloadAlls;
  return unloadSucceeds;
}

bool FakeKeys::isKeyLoaded(const JX_key_id& keyId) {
  return std::find(loadedGuids.begin(), loadedGuids.end(), guidText(keyId)) != loadedGuids.end();
}

int32_t FakeSso::retrieve_sso_data(NK_sso_data& out) {
  ++calls;
  std::u16string text = secret;
  text.push_back(u'\0');
  out.secret().assign(text.data(), text.size() * sizeof(char16_t));
  return status;
}

bool FakeIdentity::isLocalComputer(const WCHAR* domain) {
  return vyr::zph::base::isLocalComputer(domain);
}

std::unique_ptr<vyr::zph::auth::IMonitoredReader> FakeReaders::makeReader(
    const std::u16string& name) {
  asked.push_back(name);
  if (!available) return nullptr;
  return std::make_unique<FakeReader>(cardPresent, &started);
}

namespace {

class FakeAuthPolicyReader : public IAuthPolicy {
 public:
  explicit FakeAuthPolicyReader(FakeAuthPolicy& source) : m_source(source) {}
  bool getBool(const WCHAR* key, bool* out) override {
    if (!m_fetched) {
      ++m_source.fetches;
      m_values.values = m_source.values;
      m_fetched = true;
    }
    return m_values.getBool(key, out);
  }
  bool getInt(const WCHAR*, int*) override { return false; }

 private:
  FakeAuthPolicy& m_source;
  bool m_fetched = false;
  FakeAuthPolicy m_values;
};

}  // namespace

std::unique_ptr<IAuthPolicy> FakeAuthPolicy::reader() {
  return std::make_unique<FakeAuthPolicyReader>(*this);
}

bool FakeAuthPolicy::getBool(const WCHAR* key, bool* out) {
  ++fetches;
  auto found = values.find(key);
  if (found == values.end()) return false;
  *out = found->second;
  return true;
}

void OperationsFixture::SetUp() {
  DialogRoot::SetUp();
  uiPolicy.strings[u"authentication_message"] = dialogs_test::policyMessage("Hello");
  loadedUser = std::make_shared<FakeUserRecords>(world);
  records = loadedUser;
  factory = std::make_shared<FakeUserFactory>(world);
  lastLogonReader = lastLogon;
  pinged = std::make_shared<PingedUsers>(factory);
  ui = std::make_shared<UiControl>(&uiPolicy, &uiUsers);
  smartcard->row = nullptr;
}

void OperationsFixture::TearDown() {
  operations.reset();
  ui.reset();
  vyr::zph::base::setComputerNameQuery(nullptr);
  DialogRoot::TearDown();
}

AuthOperations& OperationsFixture::ops() {
  if (!operations) {
    AuthOperationsParts parts;
    auto made = std::make_unique<FakeController>();
    controller = made.get();
    parts.controller = std::move(made);
    parts.policy = policy;
    parts.broadcast = broadcast;
    parts.users = factory;
    parts.loadedUser = records;
    parts.pingedUsers = pinged;
    parts.password = password;
    parts.smartcard = smartcardControl ? smartcardControl : smartcard;
    parts.osToken = osToken;
    parts.keys = keys;
    parts.sso = sso;
    parts.identity = identity;
    parts.lastLogon = lastLogonReader;
    parts.postAuthSync = postSync;
    parts.ui = ui;
    parts.readers = readers;
    parts.sleeper = sleeper;
    operations = std::make_unique<AuthOperations>(std::move(parts));
  }
  return *operations;
}

void OperationsFixture::writeInitialPasswordSetting(const std::u16string& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Varnok\\ZPH\\Settings", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"InitialPassword", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

std::vector<std::string> OperationsFixture::dialogCalls() {
  std::vector<std::string> kinds;
  for (const auto& call : vyr::zph::ui::journal::calls())
    kinds.push_back(call.substr(0, call.find(' ')));
  return kinds;
}

}  // namespace authops_test
