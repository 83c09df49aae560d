// The dialog library's class interface, included by the library and by its callers alike.
// Classes are exported with default visibility so that callers built with hidden visibility
// share their vtables and type information.
#pragma once

#include <cstdint>

#define ZPH_DIALOGS_API __attribute__((visibility("default")))

namespace vyr::zph::ui {

// A credential as the dialogs name it; the values are the credential flags.
enum CREDENTIAL : int {
  CREDENTIAL_NONE = 0,
  CREDENTIAL_PASSWORD = 1,
  CREDENTIAL_SMARTCARD = 2,
  CREDENTIAL_OSTOKEN = 4,
  CREDENTIAL_SCPKI_RECOVERY = 512,
};

// Answers of a dialog reach the caller through this interface; the library calls it on a
// thread of its own. Done is called exactly once for every call that takes a callback.
class ZPH_DIALOGS_API UiCallback {
 public:
  virtual void SetString(const char16_t* name, const char16_t* value) = 0;
  // Copies the value into buffer (size in characters) and answers its length; 0 when none.
  virtual int GetString(const char16_t* name, char16_t* buffer, int size) = 0;
  virtual void SetInt(const char16_t* name, int value) = 0;
  virtual int GetInt(const char16_t* name) = 0;
  virtual void Done(int value, unsigned index) = 0;

 protected:
  ~UiCallback() = default;
};

// The credentials a dialog offers. The caller sets `flags` before a dialog and reads it after;
// everything after it belongs to the library.
class UIinterface;

class ZPH_DIALOGS_API Credentials {
 public:
  Credentials();
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  uint32_t flags;

 private:
  friend class UIinterface;
  int m_lastShown;  // the credential last preselected
};

// Every call that takes a callback answers at once and reports the dialog's end through the
// callback's Done with the index passed in. Dialog calls answer 0 when the dialog started;
// the message calls (ShowError, ShowMessage, ShowToaster) answer nonzero when shown.
class ZPH_DIALOGS_API UIinterface {
 public:
  UIinterface();
  virtual ~UIinterface();
  UIinterface(const UIinterface&) = delete;
  UIinterface& operator=(const UIinterface&) = delete;

  int GetUsername(unsigned index, const char16_t* message, const char16_t* defaultName,
                  UiCallback* callback);
  int Authenticate(unsigned index, const char16_t* userName, Credentials& credentials,
                   CREDENTIAL preselected, const char16_t* message, int showPassword,
                   int displayPin, int allowChange, int changePin, int option,
                   UiCallback* callback);
  int ChooseCredential(unsigned index, Credentials& credentials, CREDENTIAL preselected,
                       UiCallback* callback);
  int GetLDAPpassword(unsigned index, const char16_t* userName, const char16_t* message,
                      int showPassword, UiCallback* callback);
  int NewPassword(unsigned index, const char16_t* userName, CREDENTIAL credential,
                  int32_t minimumLength, int32_t alphabetic, int32_t numeric, int32_t upperCase,
                  int32_t lowerCase, int32_t special, int rules, int show, UiCallback* callback);
  int RecoverPassword(unsigned index, const char16_t* userName, const char16_t* message,
                      const char16_t* recoveryCode, CREDENTIAL credential, Credentials& credentials,
                      const int& option, UiCallback* callback);
  int RecoveryError(unsigned index, const char16_t* text, UiCallback* callback);
  int ShowError(unsigned index, unsigned messageId, unsigned secondMessageId, int32_t value,
                UiCallback* callback);
  int ShowError(unsigned index, const char16_t* text, unsigned secondMessageId, int32_t value,
                UiCallback* callback);
  int ShowMessage(unsigned index, const char16_t* userName, unsigned messageId,
                  UiCallback* callback);
  // No callback and no Done: the next authentication dialog is held back until the seconds
  // have passed (on the platform clock), showing the time left.
  int LockoutUser(unsigned seconds, int option);
  // Closes every dialog the library shows; each still reports its Done.
  void CloseRunningDialogs();

  // The library's shared object (null when it cannot be made) and the end of its static
  // state: no Done is reported once freeStatics has returned.
  static UIinterface* get();
  static void freeStatics();

  virtual int ShowSynchroniseWarning();
  virtual int EndSynchroniseWarning();
  // Answers nonzero when the toaster was shown; reports Done with the index.
  virtual int ShowToaster(unsigned index, const char16_t* title, unsigned messageId,
                          UiCallback* callback);

  // Set by the caller before ShowToaster on the shared object.
  bool toasterReady;
};

}  // namespace vyr::zph::ui
