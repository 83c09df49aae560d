#include "dialogs/UIinterface.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "DialogRunner.h"
#include "platform/codepage.h"

namespace vyr::zph::ui {
namespace {

std::string text(const char16_t* value) {
  return value == nullptr ? std::string("(null)") : ::zph::platform::utf16_to_utf8(value);
}

std::string hex(uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%x", value);
  return buffer;
}

DialogRequest request(const char* kind, unsigned index, UiCallback* callback) {
  DialogRequest made;
  made.kind = kind;
  made.index = index;
  made.callback = callback;
  made.args.emplace_back("index", std::to_string(index));
  return made;
}

void add(DialogRequest& made, const char* name, const std::string& value) {
  made.args.emplace_back(name, value);
}
void add(DialogRequest& made, const char* name, long long value) {
  made.args.emplace_back(name, std::to_string(value));
}

// A call without a callback cannot report its end; it is refused and recorded.
int submit(DialogRequest made) {
  if (made.callback == nullptr) {
    DialogRunner::instance().record(made);
    return -1;
  }
  return DialogRunner::instance().submit(std::move(made));
}

std::mutex g_sharedMutex;
std::unique_ptr<UIinterface> g_shared;

}  // namespace

Credentials::Credentials() : flags(0), m_lastShown(0) {}
Credentials::~Credentials() = default;

UIinterface::UIinterface() : toasterReady(false) {}
UIinterface::~UIinterface() = default;

int UIinterface::GetUsername(unsigned index, const char16_t* message, const char16_t* defaultName,
                             UiCallback* callback) {
  DialogRequest made = request("GetUsername", index, callback);
  add(made, "message", text(message));
  add(made, "default", text(defaultName));
  return submit(std::move(made));
}

int UIinterface::Authenticate(unsigned index, const char16_t* userName, Credentials& credentials,
                              CREDENTIAL preselected, const char16_t* message, int showPassword,
                              int displayPin, int allowChange, int changePin, int option,
                              UiCallback* callback) {
  DialogRequest made = request("Authenticate", index, callback);
  add(made, "user", text(userName));
  add(made, "credentials", hex(credentials.flags));
  add(made, "preselected", preselected);
  add(made, "message", text(message));
  add(made, "showPassword", showPassword);
  add(made, "displayPin", displayPin);
  add(made, "allowChange", allowChange);
  add(made, "changePin", changePin);
  add(made, "option", option);
  made.credentialFlags = credentials.flags;
  made.credential = preselected;
  credentials.m_lastShown = preselected;
  return submit(std::move(made));
}

int UIinterface::ChooseCredential(unsigned index, Credentials& credentials, CREDENTIAL preselected,
                                  UiCallback* callback) {
  DialogRequest made = request("ChooseCredential", index, callback);
  add(made, "credentials", hex(credentials.flags));
  add(made, "preselected", preselected);
  made.credentialFlags = credentials.flags;
  made.credential = preselected;
  return submit(std::move(made));
}

int UIinterface::GetLDAPpassword(unsigned index, const char16_t* userName, const char16_t* message,
                                 int showPassword, UiCallback* callback) {
  DialogRequest made = request("GetLDAPpassword", index, callback);
  add(made, "user", text(userName));
  add(made, "message", text(message));
  add(made, "showPassword", showPassword);
  return submit(std::move(made));
}

int UIinterface::NewPassword(unsigned index, const char16_t* userName, CREDENTIAL credential,
                             int32_t minimumLength, int32_t alphabetic, int32_t numeric,
                             int32_t upperCase, int32_t lowerCase, int32_t special, int rules,
                             int show, UiCallback* callback) {
  DialogRequest made = request("NewPassword", index, callback);
  add(made, "user", text(userName));
  add(made, "credential", credential);
  add(made, "minimumLength", minimumLength);
  add(made, "alphabetic", alphabetic);
  add(made, "numeric", numeric);
  add(made, "upperCase", upperCase);
  add(made, "lowerCase", lowerCase);
  add(made, "special", special);
  add(made, "rules", rules);
  add(made, "show", show);
  made.credential = credential;
  return submit(std::move(made));
}

int UIinterface::RecoverPassword(unsigned index, const char16_t* userName, const char16_t* message,
                                 const char16_t* recoveryCode, CREDENTIAL credential,
                                 Credentials& credentials, const int& option,
                                 UiCallback* callback) {
  DialogRequest made = request("RecoverPassword", index, callback);
  add(made, "user", text(userName));
  add(made, "message", text(message));
  add(made, "code", text(recoveryCode));
  add(made, "credential", credential);
  add(made, "credentials", hex(credentials.flags));
  add(made, "option", option);
  made.credentialFlags = credentials.flags;
  made.credential = credential;
  return submit(std::move(made));
}

int UIinterface::RecoveryError(unsigned index, const char16_t* message, UiCallback* callback) {
  DialogRequest made = request("RecoveryError", index, callback);
  add(made, "text", text(message));
  return submit(std::move(made));
}

int UIinterface::ShowError(unsigned index, unsigned messageId, unsigned secondMessageId,
                           int32_t value, UiCallback* callback) {
  DialogRequest made = request("ShowError", index, callback);
  add(made, "id", messageId);
  add(made, "secondId", secondMessageId);
  add(made, "value", value);
  return submit(std::move(made));
}

int UIinterface::ShowError(unsigned index, const char16_t* message, unsigned secondMessageId,
                           int32_t value, UiCallback* callback) {
  DialogRequest made = request("ShowError", index, callback);
  add(made, "text", text(message));
  add(made, "secondId", secondMessageId);
  add(made, "value", value);
  return submit(std::move(made));
}

int UIinterface::ShowMessage(unsigned index, const char16_t* userName, unsigned messageId,
                             UiCallback* callback) {
  DialogRequest made = request("ShowMessage", index, callback);
  add(made, "user", text(userName));
  add(made, "id", messageId);
  return submit(std::move(made));
}

int UIinterface::LockoutUser(unsigned seconds, int option) {
  DialogRequest made;
  made.kind = "LockoutUser";
  add(made, "seconds", seconds);
  add(made, "option", option);
  DialogRunner& runner = DialogRunner::instance();
  runner.record(made);
  runner.lockOut(seconds);
  return 0;
}

void UIinterface::CloseRunningDialogs() {
  DialogRequest made;
  made.kind = "CloseRunningDialogs";
  DialogRunner& runner = DialogRunner::instance();
  runner.record(made);
  runner.closeAll();
}

UIinterface* UIinterface::get() {
  std::lock_guard<std::mutex> lock(g_sharedMutex);
  if (!g_shared) g_shared = std::make_unique<UIinterface>();
  return g_shared.get();
}

void UIinterface::freeStatics() {
  DialogRunner::freeStatics();
  std::lock_guard<std::mutex> lock(g_sharedMutex);
  g_shared.reset();
}

int UIinterface::ShowSynchroniseWarning() {
  DialogRequest made;
  made.kind = "ShowSynchroniseWarning";
  DialogRunner::instance().record(made);
  return 0;
}

int UIinterface::EndSynchroniseWarning() {
  DialogRequest made;
  made.kind = "EndSynchroniseWarning";
  DialogRunner::instance().record(made);
  return 0;
}

int UIinterface::ShowToaster(unsigned index, const char16_t* title, unsigned messageId,
                             UiCallback* callback) {
  DialogRequest made = request("ShowToaster", index, callback);
  add(made, "title", text(title));
  add(made, "id", messageId);
  add(made, "ready", toasterReady ? 1 : 0);
  if (!toasterReady) {
    DialogRunner::instance().record(made);
    return 0;
  }
  return submit(std::move(made));
}

}  // namespace vyr::zph::ui
