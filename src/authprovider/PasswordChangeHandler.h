// Everything about a password change that does not depend on the credential: the rules from
// policy and their test, the encrypted history of earlier passwords, the schedule that makes a
// change due or announces it, and the change itself, which wraps the unchanged intermediate
// key under the new password. Made on the stack for one operation; reads policy afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "auth/ITokenPwd.h"
#include "authprovider/PasswordData.h"
#include "base/SecureBuffer.h"
#include "framework/QL_string.h"

namespace com::varnok::zph::protocolBuffers {
class PasswordHistory;
}

namespace vyr::zph::authprovider {

class iUiControl;
class UserDataControl;

struct ChangeRequirements {
  bool preventChanges = false;
  bool requireChange = false;
  int afterDays = 0;
  int warnDays = 1;
};

// The selected password token's Data as a record, built from as much of the message as
// reads (missing fields empty or 0); MalformedData (9006) for a salt or IV too long.
PasswordData readPasswordData(const UserDataControl& user);
// A password token with a default context's crypto settings, drawing its salts and IVs from
// the core service (service mode) and from the crypto module when the service gives none.
std::unique_ptr<auth::ITokenPwd> makePasswordToken();

class PasswordChangeHandler {
 public:
  static constexpr unsigned kHistoryEntries = 20;
  // The dialog bridge reads at most this many code units of a new password, so no rule may
  // ask for more.
  static constexpr int kLongestPassword = 199;
  static constexpr int64_t kDayMillis = 86400000;

  // ui may be null for the schedule queries; changing_password and checkRules show through it.
  explicit PasswordChangeHandler(iUiControl* ui);
  PasswordChangeHandler(const PasswordChangeHandler&) = delete;
  PasswordChangeHandler& operator=(const PasswordChangeHandler&) = delete;
  ~PasswordChangeHandler();

  // Counts are clamped into [0, kLongestPassword], and together so that a password of at
  // most kLongestPassword code units meets them all; the dialog shows what checkRules tests.
  void loadRules();
  // Days are clamped: after days at least 0, warn days into [0, after days].
  ChangeRequirements load_requirements();
  // Shows the reason of a refusal (9606, 9607, 9609, 9603).
  bool checkRules(UserDataControl* user, const QL_string& fresh, const QL_string& confirmation,
                  const QL_string& old);
  // True when fresh is in the part of the history that policy covers.
  bool check_history(const QL_string& fresh, const PasswordData& record,
                     const base::SecureBuffer& ikey);
  // Appends the digest of fresh and encrypts the history under the record's envelope IV.
  // False when something could not be kept; the record's history is then still readable
  // under that IV (the entries that could be read, or only the new digest) or empty.
  bool add_history(const QL_string& fresh, PasswordData& record, const base::SecureBuffer& ikey);
  // Decrypts with the IV taken when the change began; false without one.
  bool get_history(const std::string& bytes, const base::SecureBuffer& ikey,
                   com::varnok::zph::protocolBuffers::PasswordHistory& out);
  // SHA-256 of the UTF-8 bytes and one terminating zero.
  bool prepare_password(const QL_string& password, base::SecureBuffer& out);
  // A new envelope with a new salt and IV around the same ikey; last changed := now.
  void change_password(const QL_string& fresh, PasswordData& record,
                       const base::SecureBuffer& ikey);
  // 0 changed, 1 cancelled, 3 the dialog could not be shown, or another value it reported.
  int changing_password(UserDataControl* user, int dialogMode, PasswordData& record,
                        const base::SecureBuffer& ikey, const QL_string& old);
  bool should_change_password(UserDataControl* user);
  // Whole days left before the change is due, or -1 outside the warning window.
  int should_warn_change_password(UserDataControl* user);

  int minimumLength() const { return mMinRule; }
  int alphabetic() const { return mAlpha; }
  int numeric() const { return mNumeric; }
  int upperCase() const { return mUppercase; }
  int lowerCase() const { return mLowercase; }
  int specials() const { return mSpecials; }
  bool noAnagrams() const { return m_noAnagrams; }
  bool noUserName() const { return m_noUserName; }
  bool noSequences() const { return m_noSequences; }
  bool noPalindromes() const { return m_noPalindromes; }
  // The IV the history is decrypted with (set by changing_password, or by a caller that
  // reads a history outside a change).
  void setHistoryIv(const PasswordData& record);

 private:
  bool refuse(unsigned code);
  // Lowers the class counts, in a fixed order, until their sum fits kLongestPassword.
  void fitLongestPassword();
  bool composes(UserDataControl* user, const std::u16string& fresh, const std::u16string& old);
  // The history's entries, serialised and encrypted in place under the record's envelope IV.
  bool sealHistory(const com::varnok::zph::protocolBuffers::PasswordHistory& history,
                   const PasswordData& record, const base::SecureBuffer& ikey, std::string& out);

  int mMinRule = 0;
  int mAlpha = 0;
  int mNumeric = 0;
  int mUppercase = 0;
  int mLowercase = 0;
  int mSpecials = 0;
  bool m_noAnagrams = false;
  bool m_noUserName = false;
  bool m_noSequences = false;
  bool m_noPalindromes = false;
  iUiControl* m_ui;
  base::SecureBuffer m_iv;
};

}  // namespace vyr::zph::authprovider
