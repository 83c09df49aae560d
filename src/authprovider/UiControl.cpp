#include "authprovider/UiControl.h"

#include "authprovider/CredentialSettings.h"
#include "framework/QL_trace.h"
#include "platform/codepage.h"

namespace vyr::zph::authprovider {

using vyr::zph::ui::CREDENTIAL;
using vyr::zph::ui::Credentials;
using vyr::zph::ui::UIinterface;

namespace {

constexpr uint32_t kFlagPassword = 1;
constexpr uint32_t kFlagSmartcard = 2;
constexpr uint32_t kFlagInitialPassword = 0x10000;

constexpr unsigned kIndexUserName = 0;
constexpr unsigned kIndexError = 1;
constexpr unsigned kIndexMessage = 2;
constexpr unsigned kIndexAuthenticate = 4;
constexpr unsigned kIndexRecoveryError = 5;
constexpr unsigned kIndexNewPassword = 6;
constexpr unsigned kIndexRecovery = 8;

constexpr unsigned kWrongPasswordAttemptsLeft = 9429;

struct MessageEntry {
  unsigned code;
  unsigned id;
  bool failureText;
};

const MessageEntry kMessages[] = {
    {9001, 3071, false},  {9002, 3071, false},  {9003, 3071, false},  {9004, 3071, false},
    {9403, 3071, false},  {9408, 3071, false},  {9409, 3071, false},  {9410, 3071, false},
    {9411, 3071, false},  {9400, 3071, true},   {9405, 3071, true},   {9406, 3071, true},
    {9429, 3071, true},   {9604, 3071, true},   {9605, 3071, true},   {9401, 3021, false},
    {9402, 3026, false},  {9507, 3026, false},  {9404, 3031, false},  {9412, 3032, false},
    {9504, 3032, false},  {9505, 3032, false},  {9413, 3039, false},  {9414, 3039, false},
    {9415, 3039, false},  {9506, 3039, false},  {9509, 3039, false},  {9416, 3053, false},
    {9800, 3053, false},  {9417, 3030, false},  {9418, 3025, false},  {9419, 3025, false},
    {9420, 3072, false},  {9426, 3072, false},  {9427, 3072, false},  {9425, 3078, false},
    {9601, 3078, false},  {9430, 3101, false},  {9431, 3106, false},  {9500, 3066, false},
    {9508, 3066, false},  {9510, 3066, false},  {9511, 3066, false},  {9512, 3066, false},
    {9513, 3066, false},  {9700, 3066, false},  {9703, 3066, false},  {9704, 3066, false},
    {9706, 3066, false},  {9707, 3066, false},  {9708, 3066, false},  {9709, 3066, false},
    {9501, 3038, true},   {9502, 3052, false},  {9503, 3060, false},  {9514, 3041, false},
    {9515, 3043, false},  {9516, 3044, false},  {9517, 3051, false},  {9518, 3118, false},
    {9600, 3027, false},  {9602, 3034, false},  {9603, 3034, false},  {9606, 3023, false},
    {9607, 3036, false},  {9608, 3037, false},  {9609, 3079, false},  {9610, 3110, false},
    {9701, 3040, false},  {9702, 3040, false},  {9705, 3070, false},  {9802, 3063, false},
    {9901, 3061, false},  {9902, 3062, false},  {10009, 3056, false}, {10010, 3055, false},
    {10011, 3054, false}, {10100, 3058, false}, {10101, 3057, false}, {10102, 3059, false},
};

// Seven decimal digits, as the setting is defined.
bool isPlaceholderPassword(const QL_string& text) {
  if (text.length() != 7) return false;
  for (int i = 0; i < 7; ++i) {
    if (text.wstr()[i] < u'0' || text.wstr()[i] > u'9') return false;
  }
  return true;
}

}  // namespace

class UiControl::DialogTicket final : public vyr::zph::ui::UiCallback {
 public:
  explicit DialogTicket(UiControl& owner) : m_owner(owner) {}
  DialogTicket(const DialogTicket&) = delete;
  DialogTicket& operator=(const DialogTicket&) = delete;

  void SetString(const WCHAR* name, const WCHAR* value) override {
    std::lock_guard<std::mutex> lock(m_owner.m_stateMutex);
    if (!stale) m_owner.SetString(name, value);
  }
  int GetString(const WCHAR* name, WCHAR* buffer, int size) override {
    return m_owner.GetString(name, buffer, size);
  }
  void SetInt(const WCHAR* name, int value) override {
    std::lock_guard<std::mutex> lock(m_owner.m_stateMutex);
    if (!stale) m_owner.SetInt(name, value);
  }
  int GetInt(const WCHAR* name) override { return m_owner.GetInt(name); }
  void Done(int value, unsigned index) override { m_owner.ticketDone(*this, value, index); }

  // Set, under the owner's state mutex, when the call this callback was given threw.
  bool stale = false;

 private:
  UiControl& m_owner;
};

UiControl::UiControl(iUiPolicy* policy, iUiUserData* userData)
    : m_policy(policy), m_userData(userData), m_dialog(std::make_unique<UIinterface>()) {
  QL_trace(u"vyr::zph::authprovider::UiControl::UiControl", 0);
}

UiControl::~UiControl() {
  QL_trace(u"vyr::zph::authprovider::UiControl::~UiControl", 0);
  m_dialog.reset();
  UIinterface::freeStatics();
}

unsigned UiControl::messageIdFor(unsigned code, bool* failureText) {
  for (const MessageEntry& entry : kMessages) {
    if (entry.code == code) {
      if (failureText != nullptr) *failureText = entry.failureText;
      return entry.id;
    }
  }
  if (failureText != nullptr) *failureText = false;
  return 0;
}

namespace {

// Frees a dialog index however its call ends, a throwing library call included.
class BusySlot {
 public:
  BusySlot(std::mutex& mutex, std::condition_variable& changed, bool& busy)
      : m_mutex(mutex), m_changed(changed), m_busy(busy) {}
  ~BusySlot() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_busy = false;
    }
    m_changed.notify_all();
  }
  BusySlot(const BusySlot&) = delete;
  BusySlot& operator=(const BusySlot&) = delete;

 private:
  std::mutex& m_mutex;
  std::condition_variable& m_changed;
  bool& m_busy;
};

}  // namespace

template <typename Call>
bool UiControl::runDialog(unsigned index, bool preset, Call call, int* answer) {
  unsigned reported = 0;
  DialogTicket* ticket = nullptr;
  {
    // One dialog per index at a time, so each Done answers exactly the call waiting on it.
    std::unique_lock<std::mutex> lock(m_stateMutex);
    m_doneChanged.wait(lock, [&] { return !m_busy[index]; });
    m_busy[index] = true;
    if (preset) m_results[index] = 1;
    reported = m_doneCount[index];
    if (!m_tickets[index]) m_tickets[index] = std::make_unique<DialogTicket>(*this);
    ticket = m_tickets[index].get();
  }
  BusySlot slot(m_stateMutex, m_doneChanged, m_busy[index]);
  std::unique_ptr<UIinterface> dialog;
  {
    std::lock_guard<std::mutex> lock(m_abortLock);
    if (m_abort) return false;
    dialog = std::make_unique<UIinterface>();
    try {
      *answer = call(*dialog, ticket);
    } catch (...) {
      // Its dialog may have started and report later: that must not answer the next call.
      std::lock_guard<std::mutex> state(m_stateMutex);
      ticket->stale = true;
      m_staleTickets.push_back(std::move(m_tickets[index]));
      throw;
    }
  }
  {
    std::unique_lock<std::mutex> lock(m_stateMutex);
    m_doneChanged.wait(lock, [&] { return m_doneCount[index] != reported; });
  }
  dialog.reset();
  return true;
}

bool UiControl::storeDone(int value, unsigned index) {
  m_results[index] = value;
  // A toaster never wakes a waiting dialog.
  if (index == kToasterIndex) return false;
  ++m_doneCount[index];
  return true;
}

void UiControl::Done(int value, unsigned index) {
  QL_trace(u"vyr::zph::authprovider::UiControl::Done", 0);
  if (index >= kResultCount) return;
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (!storeDone(value, index)) return;
  }
  m_doneChanged.notify_all();
}

void UiControl::ticketDone(DialogTicket& ticket, int value, unsigned index) {
  const WCHAR* name = u"vyr::zph::authprovider::UiControl::Done";
  QL_trace(name, 0);
  if (index >= kResultCount) return;
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (ticket.stale) {
      QL_trace_message(name, u"Done %i on index %u from a dialog call that failed, ignoring.\n",
                       value, index);
      return;
    }
    if (!storeDone(value, index)) return;
  }
  m_doneChanged.notify_all();
}

int UiControl::result(unsigned index) {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return m_results[index];
}

void UiControl::setResult(unsigned index, int value) {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  m_results[index] = value;
}

std::unique_ptr<iUiPolicy> UiControl::policyReader() {
  return m_policy == nullptr ? nullptr : m_policy->reader();
}

QL_string UiControl::policyText(iUiPolicy* policy, const WCHAR* key) {
  QL_string encoded;
  if (policy == nullptr || !policy->getString(key, encoded)) return QL_string(u"");
  return encoded.base64_decode(CP_UTF8);
}

bool UiControl::policyBool(iUiPolicy* policy, const WCHAR* key) {
  bool value = false;
  if (policy == nullptr || !policy->getBool(key, &value)) return false;
  return value;
}

QL_string UiControl::userName(UserDataControl* user) {
  QL_string name(u"");
  if (user != nullptr && m_userData != nullptr) m_userData->getLogonName(user, name);
  return name;
}

bool UiControl::getUserName(const QL_string& defaultName) {
  QL_trace(u"vyr::zph::authprovider::UiControl::getUserName", 0);
  const std::unique_ptr<iUiPolicy> policy = policyReader();
  const QL_string message = policyText(policy.get(), u"authentication_message");
  int answer = -1;
  const WCHAR* fallback = defaultName.wstr() != nullptr ? defaultName.wstr() : u"";
  if (!runDialog(
          kIndexUserName, false,
          [&](UIinterface& dialog, vyr::zph::ui::UiCallback* callback) {
            return dialog.GetUsername(kIndexUserName, message.wstr(), fallback, callback);
          },
          &answer)) {
    return false;
  }
  return answer == 0;
}

void UiControl::getUserNameResponse(QL_string& name, int& resultValue) {
  QL_trace(u"vyr::zph::authprovider::UiControl::getUserNameResponse", 0);
  QL_string read;
  if (readString(u"Username", read)) name = read;
  resultValue = result(kIndexUserName);
}

int UiControl::chooseCredential(Credentials& credentials, CREDENTIAL preselected) {
  QL_trace(u"vyr::zph::authprovider::UiControl::chooseCredential", 0);
  int answer = -1;
  if (!runDialog(
          kIndexAuthenticate, false,
          [&](UIinterface& dialog, vyr::zph::ui::UiCallback* callback) {
            return dialog.ChooseCredential(kIndexAuthenticate, credentials, preselected, callback);
          },
          &answer)) {
    return 0;
  }
  return answer == 0 ? GetInt(u"Credential") : 0;
}

bool UiControl::showErrorDialog(const WCHAR* text, unsigned messageId, unsigned secondId,
                                int value) {
  int answer = 0;
  if (!runDialog(
          kIndexError, false,
          [&](UIinterface& dialog, vyr::zph::ui::UiCallback* callback) {
            return text != nullptr
                       ? dialog.ShowError(kIndexError, text, secondId, value, callback)
                       : dialog.ShowError(kIndexError, messageId, secondId, value, callback);
          },
          &answer)) {
    return false;
  }
  return answer != 0;
}

bool UiControl::showError(unsigned code) {
  QL_trace(u"vyr::zph::authprovider::UiControl::showError", 0);
  {
    std::lock_guard<std::mutex> lock(m_abortLock);
    if (m_abort) return false;
  }
  bool failureText = false;
  const unsigned messageId = messageIdFor(code, &failureText);
  if (code == 9416 || code == 9800) {
    QL_trace_message(u"vyr::zph::authprovider::UiControl::showError",
                     u"zphlogon displaying error %i.\n", code);
  }
  if (failureText) {
    const std::unique_ptr<iUiPolicy> policy = policyReader();
    const QL_string text = policyText(policy.get(), u"authentication_failure_message");
    if (!text.is_empty()) {
      QL_trace_message(u"vyr::zph::authprovider::UiControl::showError",
                       u"Given error %s, we're displaying error %i.\n", text.wstr(), messageId);
      return showErrorDialog(text.wstr(), messageId, 0, 0);
    }
  }
  QL_trace_message(u"vyr::zph::authprovider::UiControl::showError",
                   u"Given error %i, we're displaying error %i.\n", code, messageId);
  return showErrorDialog(nullptr, messageId, 0, 0);
}

bool UiControl::showError(unsigned code, int value) {
  QL_trace(u"vyr::zph::authprovider::UiControl::showError", 0);
  if (code != kWrongPasswordAttemptsLeft) return showError(code);
  {
    std::lock_guard<std::mutex> lock(m_abortLock);
    if (m_abort) return false;
  }
  const unsigned messageId = 3071;
  const unsigned attemptsId = 3083;
  const std::unique_ptr<iUiPolicy> policy = policyReader();
  const QL_string text = policyText(policy.get(), u"authentication_failure_message");
  if (!text.is_empty()) {
    QL_trace_message(u"vyr::zph::authprovider::UiControl::showError",
                     u"Given error %s, we're displaying error %i.\n", text.wstr(), messageId);
    return showErrorDialog(text.wstr(), messageId, attemptsId, value);
  }
  QL_trace_message(u"vyr::zph::authprovider::UiControl::showError",
                   u"Given error %i, we're displaying error %i.\n", code, messageId);
  return showErrorDialog(nullptr, messageId, attemptsId, value);
}

bool UiControl::authenticateUser(UserDataControl* user, Credentials& credentials,
                                 CREDENTIAL preselected, int option) {
  QL_trace(u"vyr::zph::authprovider::UiControl::authenticateUser", 0);
  setResult(kIndexAuthenticate, 1);
  {
    std::lock_guard<std::mutex> lock(m_abortLock);
    if (m_abort) return false;
  }
  forgetString(u"Password");
  const uint32_t flags = credentials.flags;
  if ((flags & kFlagPassword) != 0 && (flags & kFlagInitialPassword) != 0) {
    // A password token in its initial state is opened without a dialog.
    QL_string placeholder;
    if (!readCredentialSetting(kPlaceholderPasswordValue, placeholder) ||
        !isPlaceholderPassword(placeholder)) {
      // The controller then falls back to the initial-password value.
      QL_trace_message(u"vyr::zph::authprovider::UiControl::authenticateUser",
                       u"zphlogon The placeholder password setting is missing or malformed.\n");
      placeholder = u"";
    }
    SetInt(u"Credential", 1);
    SetString(u"Password", placeholder.wstr());
    setResult(kIndexAuthenticate, 0);
    return true;
  }
  const std::unique_ptr<iUiPolicy> policy = policyReader();
  const bool showPassword = policyBool(policy.get(), u"password_show");
  const bool displayPin = policyBool(policy.get(), u"display_pin");
  const bool changePinAllowed = policyBool(policy.get(), u"change_pin");
  bool preventChanges = policyBool(policy.get(), u"password_prevent_changes");
  if ((flags & kFlagPassword) != 0 && user != nullptr && m_userData != nullptr) {
    const int state = m_userData->getPasswordState(user);
    if (state == 1 || state == 2) preventChanges = true;
  }
  const QL_string name = userName(user);
  const QL_string message = policyText(policy.get(), u"authentication_message");
  int answer = -1;
  if (!runDialog(
          kIndexAuthenticate, true,
          [&](UIinterface& dialog, vyr::zph::ui::UiCallback* callback) {
            return dialog.Authenticate(kIndexAuthenticate, name.wstr(), credentials, preselected,
                                       message.wstr(), showPassword ? 1 : 0, displayPin ? 1 : 0,
                                       preventChanges ? 0 : 1, changePinAllowed ? 1 : 0, option,
                                       callback);
          },
          &answer)) {
    return false;
  }
  return answer == 0;
}

void UiControl::getAuthenticateResponse(AuthSelection& selection, QL_string& secret,
                                        bool& newPasswordRequired) {
  QL_trace(u"vyr::zph::authprovider::UiControl::getAuthenticateResponse", 0);
  const int slot = result(kIndexAuthenticate);
  const int credential = GetInt(u"Credential");
  switch (slot) {
    case 0: {
      QL_string password;
      readString(u"Password", password);
      bool known = true;
      switch (credential) {
        case 1:
          selection = AUTHENTICATE_PASSWORD;
          break;
        case 2:
          selection = AUTHENTICATE_SMARTCARD;
          break;
        case 512:
          selection = AUTHENTICATE_SCPKI_RECOVERY;
          break;
        case 4:
          selection = AUTHENTICATE_OSTOKEN;
          break;
        case 0:
          selection = AUTHENTICATE_CANCEL;
          known = false;
          break;
        default:
          known = false;
          break;
      }
      secret = known ? password : QL_string(u"");
      newPasswordRequired = GetInt(u"NewPasswordRequired") != 0;
      break;
    }
    case 1:
      selection = AUTHENTICATE_CANCEL;
      break;
    case 2:
      selection = AUTHENTICATE_CHANGE_USER;
      break;
    case 4:
      selection = credential == 1 ? AUTHENTICATE_RECOVER_PASSWORD : AUTHENTICATE_RECOVER_SMARTCARD;
      break;
    case 5:
      selection = AUTHENTICATE_CHOOSE_CREDENTIAL;
      break;
    default:
      break;
  }
  // The password is read once; whatever the answer, it leaves the callback values.
  forgetString(u"Password");
}

bool UiControl::getLDAPpassword(UserDataControl* user) {
  QL_trace(u"vyr::zph::authprovider::UiControl::getLDAPpassword", 0);
  forgetString(u"Password");
  const QL_string name = userName(user);
  const std::unique_ptr<iUiPolicy> policy = policyReader();
  const QL_string message = policyText(policy.get(), u"os_token_init_message");
  const int showPassword = policyBool(policy.get(), u"password_show") ? 1 : 0;
  int answer = -1;
  if (!runDialog(
          kIndexAuthenticate, true,
          [&](UIinterface& dialog, vyr::zph::ui::UiCallback* callback) {
            return dialog.GetLDAPpassword(kIndexAuthenticate, name.wstr(), message.wstr(),
                                          showPassword, callback);
          },
          &answer)) {
    return false;
  }
  return answer == 0;
}

bool UiControl::getLDAPpasswordResponse(QL_string& password) {
  QL_trace(u"vyr::zph::authprovider::UiControl::getLDAPpasswordResponse", 0);
  if (result(kIndexAuthenticate) != 0) {
    forgetString(u"Password");
    return false;
  }
  QL_string read;
  readString(u"Password", read);
  password = read;
  return true;
}

bool UiControl::synchroniseWarning() {
  QL_trace(u"vyr::zph::authprovider::UiControl::synchroniseWarning", 0);
  return m_dialog->ShowSynchroniseWarning() == 0;
}

bool UiControl::synchroniseWarningEnd() {
  QL_trace(u"vyr::zph::authprovider::UiControl::synchroniseWarningEnd", 0);
  return m_dialog->EndSynchroniseWarning() == 0;
}

bool UiControl::recoveryChoice() {
  QL_trace(u"vyr::zph::authprovider::UiControl::recoveryChoice", 0);
  int answer = -1;
  if (!runDialog(
          kIndexRecoveryError, true,
          [&](UIinterface& dialog, vyr::zph::ui::UiCallback* callback) {
            return dialog.RecoveryError(kIndexRecoveryError, u"", callback);
          },
          &answer)) {
    return false;
  }
  return answer == 0;
}

void UiControl::getResultRecoveryChoice(int& resultValue) {
  QL_trace(u"vyr::zph::authprovider::UiControl::getResultRecoveryChoice", 0);
  resultValue = result(kIndexRecoveryError) == 4 ? 0 : 2;
}

bool UiControl::passwordRecovery(UserDataControl* user, int kind, Credentials& credentials,
                                 bool& option) {
  QL_trace(u"vyr::zph::authprovider::UiControl::passwordRecovery", 0);
  setResult(kIndexRecovery, 1);
  {
    std::lock_guard<std::mutex> lock(m_abortLock);
    if (m_abort) return false;
  }
  forgetString(u"Password");
  const uint32_t flags = credentials.flags;
  const bool password = (flags & kFlagPassword) != 0;
  const bool smartcard = (flags & kFlagSmartcard) != 0;
  int type = 0;
  if (password && !smartcard) {
    type = 1;
  } else if (smartcard && !password) {
    type = 2;
  } else {
    type = kind == 0 ? 1 : kind == 1 ? 2 : 0;
  }
  QL_string message(u"");
  QL_string code(u"");
  if (type == 1 || type == 2) {
    const bool isPassword = type == 1;
    const std::unique_ptr<iUiPolicy> policy = policyReader();
    message = policyText(policy.get(),
                         isPassword ? u"password_recovery_message" : u"smartcard_recovery_message");
    int autoId = 0;
    if (user != nullptr && m_userData != nullptr) {
      autoId = isPassword ? m_userData->getPasswordAutoId(user) : m_userData->getScPkiAutoId(user);
    }
    code = QL_stringf(u"%i-%i", type, autoId);
  }
  const QL_string name = userName(user);
  const int optionValue = option ? 1 : 0;
  int answer = -1;
  if (!runDialog(
          kIndexRecovery, true,
          [&](UIinterface& dialog, vyr::zph::ui::UiCallback* callback) {
            return dialog.RecoverPassword(kIndexRecovery, name.wstr(), message.wstr(), code.wstr(),
                                          static_cast<CREDENTIAL>(type), credentials, optionValue,
                                          callback);
          },
          &answer)) {
    return false;
  }
  return answer == 0;
}

void UiControl::getPasswordRecoveryResult(int& resultValue, int& next) {
  QL_trace(u"vyr::zph::authprovider::UiControl::getPasswordRecoveryResult", 0);
  switch (result(kIndexRecovery)) {
    case 0: {
      resultValue = 0;
      const int credential = GetInt(u"Credential");
      next = credential == 1 ? 0 : credential == 2 ? 1 : 5;
      break;
    }
    case 2:
      resultValue = 2;
      next = AUTHENTICATE_CHANGE_USER;
      break;
    case 5:
      resultValue = 2;
      next = AUTHENTICATE_CHOOSE_CREDENTIAL;
      break;
    default:
      resultValue = 2;
      next = AUTHENTICATE_CANCEL;
      break;
  }
}

bool UiControl::changePassword(UserDataControl* user, CREDENTIAL credential, int minimumLength,
                               int alphabetic, int numeric, int lowerCase, int upperCase,
                               int special) {
  QL_trace(u"vyr::zph::authprovider::UiControl::changePassword", 0);
  setResult(kIndexNewPassword, 1);
  {
    std::lock_guard<std::mutex> lock(m_abortLock);
    if (m_abort) return false;
  }
  forgetString(u"Newpassword");
  forgetString(u"Confirmpassword");
  int rules = 0;
  const std::unique_ptr<iUiPolicy> policy = policyReader();
  if (policyBool(policy.get(), u"password_no_anagrams")) rules |= 2;
  if (policyBool(policy.get(), u"password_no_sequences")) rules |= 4;
  if (policyBool(policy.get(), u"password_no_username")) rules |= 8;
  if (policyBool(policy.get(), u"password_simple_content")) rules |= 16;
  if (policyBool(policy.get(), u"password_no_palindromes")) rules |= 32;
  const int show = policyBool(policy.get(), u"password_show") ? 1 : 0;
  const QL_string name = userName(user);
  int answer = -1;
  // The library takes upper-case before lower-case.
  if (!runDialog(
          kIndexNewPassword, true,
          [&](UIinterface& dialog, vyr::zph::ui::UiCallback* callback) {
            return dialog.NewPassword(kIndexNewPassword, name.wstr(), credential, minimumLength,
                                      alphabetic, numeric, upperCase, lowerCase, special, rules,
                                      show, callback);
          },
          &answer)) {
    return false;
  }
  return answer == 0;
}

void UiControl::getChangePasswordResult(int& resultValue, QL_string& newPassword,
                                        QL_string& confirmation) {
  QL_trace(u"vyr::zph::authprovider::UiControl::getChangePasswordResult", 0);
  readNewSecret(u"Newpassword", u"Confirmpassword", resultValue, newPassword, confirmation);
}

void UiControl::readNewSecret(const WCHAR* newName, const WCHAR* confirmName, int& resultValue,
                              QL_string& fresh, QL_string& confirmation) {
  if (result(kIndexNewPassword) == 1) {
    resultValue = 1;
    forgetString(newName);
    forgetString(confirmName);
    return;
  }
  resultValue = 0;
  readString(newName, fresh);
  readString(confirmName, confirmation);
}

bool UiControl::changePin(UserDataControl* user) {
  QL_trace(u"vyr::zph::authprovider::UiControl::changePin", 0);
  setResult(kIndexNewPassword, 1);
  {
    std::lock_guard<std::mutex> lock(m_abortLock);
    if (m_abort) return false;
  }
  forgetString(u"Newpin");
  forgetString(u"Confirmpin");
  const std::unique_ptr<iUiPolicy> policy = policyReader();
  const bool displayPin = policyBool(policy.get(), u"display_pin");
  // Without a value of its own, the rules follow "display_pin".
  bool rulesShown = displayPin;
  if (policy != nullptr) policy->getBool(u"display_pin_rules", &rulesShown);
  const QL_string name = userName(user);
  int answer = -1;
  if (!runDialog(
          kIndexNewPassword, true,
          [&](UIinterface& dialog, vyr::zph::ui::UiCallback* callback) {
            return dialog.NewPassword(kIndexNewPassword, name.wstr(),
                                      vyr::zph::ui::CREDENTIAL_SMARTCARD, 0, 0, 0, 0, 0, 0,
                                      rulesShown ? 1 : 0, displayPin ? 1 : 0, callback);
          },
          &answer)) {
    return false;
  }
  return answer == 0;
}

void UiControl::getChangePinResult(int& resultValue, QL_string& newPin, QL_string& confirmation) {
  QL_trace(u"vyr::zph::authprovider::UiControl::getChangePinResult", 0);
  readNewSecret(u"Newpin", u"Confirmpin", resultValue, newPin, confirmation);
}

bool UiControl::toasterMessage(int kind) {
  QL_trace(u"vyr::zph::authprovider::UiControl::toasterMessage", 0);
  UIinterface* shared = UIinterface::get();
  if (shared == nullptr) return false;
  shared->toasterReady = true;
  unsigned messageId = 3015;
  switch (kind) {
    case 1:
      messageId = 3050;
      break;
    case 2:
      messageId = 3048;
      break;
    case 3:
      messageId = 3046;
      break;
    case 4:
      messageId = 3112;
      break;
    default:
      break;
  }
  return shared->ShowToaster(kToasterIndex, u"Varnok Tandrel Media Shield", messageId, this) != 0;
}

void UiControl::lockoutUser(unsigned seconds, bool option) {
  QL_trace(u"vyr::zph::authprovider::UiControl::lockoutUser", 0);
  std::lock_guard<std::mutex> lock(m_abortLock);
  if (m_abort) return;
  UIinterface dialog;
  dialog.LockoutUser(seconds, option ? 1 : 0);
}

void UiControl::abort() {
  QL_trace(u"vyr::zph::authprovider::UiControl::abort", 0);
  // Under the lock every dialog call takes around its abort test: a dialog is either closed
  // here or never started.
  std::lock_guard<std::mutex> lock(m_abortLock);
  m_abort = true;
  UIinterface dialog;
  dialog.CloseRunningDialogs();
}

void UiControl::abortComplete() {
  QL_trace(u"vyr::zph::authprovider::UiControl::abortComplete", 0);
  std::lock_guard<std::mutex> lock(m_abortLock);
  m_abort = false;
}

bool UiControl::showMessage(UserDataControl* user, unsigned messageId) {
  QL_trace(u"vyr::zph::authprovider::UiControl::showMessage", 0);
  const QL_string name = userName(user);
  int answer = 0;
  if (!runDialog(
          kIndexMessage, false,
          [&](UIinterface& dialog, vyr::zph::ui::UiCallback* callback) {
            return dialog.ShowMessage(kIndexMessage, name.wstr(), messageId, callback);
          },
          &answer)) {
    return false;
  }
  return answer != 0;
}

}  // namespace vyr::zph::authprovider
