#include "authprovider/PasswordChangeHandler.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <memory>

#include "auth/CoreServiceRandom.h"
#include "auth/PasswordEnvelope.h"
#include "auth/TokenFactory.h"
#include "authprovider/PasswordRules.h"
#include "authprovider/UserDataControl.h"
#include "authprovider/iUiControl.h"
#include "base/Context.h"
#include "base/Exceptions.h"
#include "base/Policy.h"
#include "base/SystemHelpers.h"
#include "clients/Crypto_lib.h"
#include "framework/QL_trace.h"
#include "platform/codepage.h"
#include "proto/PasswordDataProtocolBuffer.pb.h"

namespace vyr::zph::authprovider {

namespace env = auth::envelope;
namespace pb = com::varnok::zph::protocolBuffers;
using base::SecureBuffer;

namespace {

#define PCH_NAME(op) u"vyr::zph::authprovider::PasswordChangeHandler::" op

constexpr unsigned kMismatch = 9606;
constexpr unsigned kTooShort = 9607;
constexpr unsigned kReused = 9609;
constexpr unsigned kComposition = 9603;
constexpr size_t kHistoryIvLength = Crypto_lib::kCipherIvLength;

// A password copied out of its QL_string, wiped when it goes.
class WipedText {
 public:
  explicit WipedText(const QL_string& text) : m_text(text.wstr() != nullptr ? text.wstr() : u"") {}
  ~WipedText() { OPENSSL_cleanse(&m_text[0], m_text.size() * sizeof(char16_t)); }
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  const std::u16string& get() const { return m_text; }

 private:
  std::u16string m_text;
};

void wipe(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(&bytes[0], bytes.size());
  bytes.clear();
}

// The digests of a decrypted history are wiped with it.
class WipedHistory {
 public:
  WipedHistory() = default;
  ~WipedHistory() {
    for (int i = 0; i < m_history.passwordhash_size(); ++i)
      wipe(*m_history.mutable_passwordhash(i));
  }
  WipedHistory(const WipedHistory&) = delete;
  WipedHistory& operator=(const WipedHistory&) = delete;
  pb::PasswordHistory& get() { return m_history; }

 private:
  pb::PasswordHistory m_history;
};

int clampedInt(base::Policy& policy, const char16_t* key, int fallback, int lowest, int highest) {
  int value = fallback;
  policy.getInt(QL_string(key), &value);
  return std::clamp(value, lowest, highest);
}

// Takes up to `cut` from count; answers what is left to take.
int giveWay(int& count, int cut) {
  const int taken = std::min(count, cut);
  count -= taken;
  return cut - taken;
}

bool foundAndTrue(base::Policy& policy, const char16_t* key) {
  bool value = false;
  return policy.getBool(QL_string(key), &value) && value;
}

const uint8_t* envelopeIv(const PasswordData& record) {
  return record.getEnvelope().data() + env::kIv;
}

}  // namespace

PasswordData readPasswordData(const UserDataControl& user) {
  PasswordData record;
  pb::PasswordData message;
  // Used as far as it reads: bytes that stop parsing or lack required fields give what was
  // read, and an unknown algorithm counts as absent. A missing salt, IV or wrapped key then
  // fails in the token as damage, never as a wrong password; a missing change time reads 0.
  if (!message.ParsePartialFromString(user.getPasswordEnvelope()) || !message.IsInitialized())
    QL_trace_message(u"vyr::zph::authprovider::readPasswordData",
                     u"Stored password data is incomplete; using the fields read.\n");
  record.fromProtobuf(message);
  record.checkInitialised();
  return record;
}

namespace {

// The factory's password token together with the core-service random source it draws its
// salts and IVs from; the source is declared first, so it outlives the token.
class TokenWithCoreRandom final : public auth::ITokenPwd {
 public:
  explicit TokenWithCoreRandom(auth::TokenParams params) {
    params.coreRandom = &m_random;
    m_token.reset(auth::createPasswordToken(params, 1));
    if (!m_token) throw base::InitialisationFailure("No password token", ZPH_FILE, __LINE__);
  }
  int getType() override { return m_token->getType(); }
  int getVersion() override { return m_token->getVersion(); }
  void wrap(const QL_string& secret, const SecureBuffer& data, SecureBuffer& envelope) override {
    m_token->wrap(secret, data, envelope);
  }
  void unwrap(const QL_string& secret, const SecureBuffer& envelope, SecureBuffer& data) override {
    m_token->unwrap(secret, envelope, data);
  }

 private:
  auth::CoreServiceRandom m_random;
  std::unique_ptr<auth::ITokenPwd> m_token;
};

}  // namespace

std::unique_ptr<auth::ITokenPwd> makePasswordToken() {
  base::Context context;
  auth::TokenParams params;
  params.settings.iterations = context.getSettings().iterations;
  params.settings.saltLength = context.getSettings().saltLength;
  params.settings.keyLength = context.getSettings().keyLength;
  return std::make_unique<TokenWithCoreRandom>(params);
}

PasswordChangeHandler::PasswordChangeHandler(iUiControl* ui) : m_ui(ui) {}

PasswordChangeHandler::~PasswordChangeHandler() = default;

void PasswordChangeHandler::loadRules() {
  QL_trace(PCH_NAME(u"loadRules"), 0);
  base::Policy policy;
  // A negative count would be compared unsigned and refuse every password; a count above
  // what the dialog can take likewise.
  mMinRule = clampedInt(policy, u"password_minimum_length", 7, 0, kLongestPassword);
  mSpecials = clampedInt(policy, u"password_minimum_special_characters", 0, 0, kLongestPassword);
  mNumeric = clampedInt(policy, u"password_minimum_numeric_characters", 0, 0, kLongestPassword);
  mAlpha = clampedInt(policy, u"password_minimum_alphabetic_characters", 0, 0, kLongestPassword);
  mUppercase =
      clampedInt(policy, u"password_minimum_upper_case_characters", 0, 0, kLongestPassword);
  mLowercase =
      clampedInt(policy, u"password_minimum_lower_case_characters", 0, 0, kLongestPassword);
  fitLongestPassword();
  m_noAnagrams = foundAndTrue(policy, u"password_no_anagrams");
  m_noUserName = foundAndTrue(policy, u"password_no_username");
  m_noSequences = foundAndTrue(policy, u"password_no_sequences");
  m_noPalindromes = foundAndTrue(policy, u"password_no_palindromes");
}

void PasswordChangeHandler::fitLongestPassword() {
  // Upper- and lower-case letters are alphabetic too: max(alpha, upper + lower) letters with
  // the digits and specials beside them always meet every count.
  const int letters = std::max(mAlpha, mUppercase + mLowercase);
  const int needed = letters + mNumeric + mSpecials;
  if (needed <= kLongestPassword) return;
  int excess = needed - kLongestPassword;
  // The letters give way first (alphabetic capped at what is left for letters, lower case
  // before upper case), then digits, then specials.
  const int fewerLetters = std::min(letters, excess);
  excess -= fewerLetters;
  const int letterTarget = letters - fewerLetters;
  mAlpha = std::min(mAlpha, letterTarget);
  mLowercase = std::min(mLowercase, letterTarget - std::min(mUppercase, letterTarget));
  mUppercase = std::min(mUppercase, letterTarget);
  excess = giveWay(mNumeric, excess);
  giveWay(mSpecials, excess);
  QL_trace_message(PCH_NAME(u"loadRules"),
                   u"Password rules need %i characters, more than the %i a password can have: "
                   u"mAlpha=%i mLowercase=%i mUppercase=%i mNumeric=%i mSpecials=%i.\n",
                   needed, kLongestPassword, mAlpha, mLowercase, mUppercase, mNumeric, mSpecials);
}

ChangeRequirements PasswordChangeHandler::load_requirements() {
  QL_trace(PCH_NAME(u"load_requirements"), 0);
  base::Policy policy;
  ChangeRequirements requirements;
  requirements.preventChanges = foundAndTrue(policy, u"password_prevent_changes");
  // Negative days would wrap the unsigned day arithmetic; a warning cannot start before the
  // last change.
  requirements.afterDays =
      clampedInt(policy, u"password_require_change_after_days", 0, 0, INT32_MAX);
  requirements.warnDays =
      clampedInt(policy, u"password_require_change_warn_days", 1, 0, requirements.afterDays);
  requirements.requireChange =
      foundAndTrue(policy, u"password_require_change") && requirements.afterDays != 0;
  return requirements;
}

bool PasswordChangeHandler::refuse(unsigned code) {
  if (m_ui != nullptr) m_ui->showError(code);
  return false;
}

bool PasswordChangeHandler::composes(UserDataControl* user, const std::u16string& fresh,
                                     const std::u16string& old) {
  const CharacterClassCounts counts = countCharacterClasses(fresh);
  if (counts.alphabetic < static_cast<unsigned>(mAlpha) ||
      counts.digits < static_cast<unsigned>(mNumeric) ||
      counts.lowerCase < static_cast<unsigned>(mLowercase) ||
      counts.upperCase < static_cast<unsigned>(mUppercase) ||
      counts.special < static_cast<unsigned>(mSpecials))
    return false;
  if (m_noAnagrams && isAnagram(fresh, old)) return false;
  if (m_noSequences && isPasswordSequence(fresh, old)) return false;
  if (m_noPalindromes && isPalindrome(fresh)) return false;
  if (m_noUserName && user != nullptr) {
    std::u16string logon;
    user->getActiveUser(1, logon);
    const size_t slash = logon.find(u'\\');
    const std::u16string account = slash == std::u16string::npos ? logon : logon.substr(slash + 1);
    if (equalsIgnoringCase(fresh, account)) return false;
  }
  return true;
}

bool PasswordChangeHandler::checkRules(UserDataControl* user, const QL_string& freshText,
                                       const QL_string& confirmationText,
                                       const QL_string& oldText) {
  QL_trace(PCH_NAME(u"checkRules"), 0);
  const WipedText fresh(freshText);
  const WipedText confirmation(confirmationText);
  const WipedText old(oldText);
  if (fresh.get() != confirmation.get()) return refuse(kMismatch);
  if (!hasMinimumLength(fresh.get(), static_cast<unsigned>(mMinRule))) return refuse(kTooShort);
  if (fresh.get() == old.get()) return refuse(kReused);
  if (!composes(user, fresh.get(), old.get())) return refuse(kComposition);
  return true;
}

void PasswordChangeHandler::setHistoryIv(const PasswordData& record) {
  record.checkInitialised();
  m_iv.assign(envelopeIv(record), kHistoryIvLength);
}

bool PasswordChangeHandler::get_history(const std::string& bytes, const SecureBuffer& ikey,
                                        pb::PasswordHistory& out) {
  QL_trace(PCH_NAME(u"get_history"), 0);
  out.Clear();
  if (bytes.empty()) return true;
  // The cipher reads 32 key and 32 IV bytes: shorter ones must not reach it.
  if (m_iv.size() != kHistoryIvLength || ikey.size() < Crypto_lib::kCipherKeyLength) {
    QL_trace_message(PCH_NAME(u"get_history"), u"No IV or key to decrypt the history with\n");
    return false;
  }
  SecureBuffer clear(bytes.data(), bytes.size());
  if (!Crypto_lib::lib_decrypt_buffer(ikey.data(), ikey.size(), m_iv.data(), m_iv.size(),
                                      clear.data(), clear.size())) {
    QL_trace_message(PCH_NAME(u"get_history"),
                     u"Unable to decrypt the encoded data using the key!\n");
    return false;
  }
  if (!out.ParseFromArray(clear.data(), static_cast<int>(clear.size()))) {
    QL_trace_message(PCH_NAME(u"get_history"), u"Unable to parse decrypted history protobuf\n");
    out.Clear();
    return false;
  }
  return true;
}

bool PasswordChangeHandler::prepare_password(const QL_string& password, SecureBuffer& out) {
  QL_trace(PCH_NAME(u"prepare_password"), 0);
  const WCHAR* text = password.wstr() != nullptr ? password.wstr() : u"";
  // With -1 the terminating zero is converted too, and belongs to the digest.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  SecureBuffer utf8;
  if (size > 0) {
    utf8.resize(static_cast<size_t>(size), false);
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, reinterpret_cast<char*>(utf8.data()), size,
                            nullptr, nullptr) == size &&
        Crypto_lib::message_digest_sha256(utf8.data(), static_cast<unsigned>(utf8.size()), out))
      return true;
  }
  QL_trace_message(PCH_NAME(u"prepare_password"), u"Unable to hash the password\n");
  return false;
}

bool PasswordChangeHandler::check_history(const QL_string& fresh, const PasswordData& record,
                                          const SecureBuffer& ikey) {
  QL_trace(PCH_NAME(u"check_history"), 0);
  base::Policy policy;
  if (!foundAndTrue(policy, u"password_enable_history") || record.getHistory().empty())
    return false;
  WipedHistory history;
  if (!get_history(record.getHistory(), ikey, history.get())) return false;
  SecureBuffer digest;
  if (!prepare_password(fresh, digest)) return false;
  const int entries = history.get().passwordhash_size();
  const int covered = std::min(
      clampedInt(policy, u"password_history_changes", 1, 0, static_cast<int>(kHistoryEntries)),
      entries);
  for (int i = entries - covered; i < entries; ++i) {
    const std::string& entry = history.get().passwordhash(i);
    if (digest.equals(entry.data(), entry.size())) return true;
  }
  return false;
}

bool PasswordChangeHandler::sealHistory(const pb::PasswordHistory& history,
                                        const PasswordData& record, const SecureBuffer& ikey,
                                        std::string& out) {
  out.clear();
  if (history.passwordhash_size() == 0) return true;
  std::string serialised;
  if (!history.SerializeToString(&serialised)) {
    QL_trace_message(PCH_NAME(u"add_history"), u"Could not serialize password history\n");
    return false;
  }
  SecureBuffer sealed(serialised.data(), serialised.size());
  wipe(serialised);
  if (!Crypto_lib::lib_encrypt_buffer(ikey.data(), ikey.size(), envelopeIv(record),
                                      kHistoryIvLength, sealed.data(), sealed.size())) {
    QL_trace_message(PCH_NAME(u"add_history"), u"Could not encrypt password history\n");
    return false;
  }
  out = sealed.toString();
  return true;
}

bool PasswordChangeHandler::add_history(const QL_string& fresh, PasswordData& record,
                                        const SecureBuffer& ikey) {
  QL_trace(PCH_NAME(u"add_history"), 0);
  record.checkInitialised();
  bool complete = true;
  WipedHistory old;
  if (!record.getHistory().empty() && !get_history(record.getHistory(), ikey, old.get())) {
    // The old entries are lost either way: the envelope's IV has changed. Keep the new digest.
    old.get().Clear();
    complete = false;
  }
  WipedHistory updated;
  const int entries = old.get().passwordhash_size();
  const int kept = std::min(entries, static_cast<int>(kHistoryEntries) - 1);
  for (int i = entries - kept; i < entries; ++i)
    updated.get().add_passwordhash(old.get().passwordhash(i));
  SecureBuffer digest;
  if (prepare_password(fresh, digest))
    updated.get().add_passwordhash(digest.data(), digest.size());
  else
    complete = false;
  std::string sealed;
  if (!sealHistory(updated.get(), record, ikey, sealed)) {
    // Nothing can be encrypted under the new IV: an empty history is still a readable one.
    record.setHistory(std::string());
    return false;
  }
  record.setHistory(sealed);
  return complete;
}

void PasswordChangeHandler::change_password(const QL_string& fresh, PasswordData& record,
                                            const SecureBuffer& ikey) {
  QL_trace(PCH_NAME(u"change_password"), 0);
  if (ikey.isEmpty())
    throw base::InitialisationFailure("Intermediate key missing", ZPH_FILE, __LINE__);
  SecureBuffer envelope;
  makePasswordToken()->wrap(fresh, ikey, envelope);
  record.setEnvelope(envelope);
  record.setLastChanged(base::currentTimeMillis());
}

int PasswordChangeHandler::changing_password(UserDataControl* user, int dialogMode,
                                             PasswordData& record, const SecureBuffer& ikey,
                                             const QL_string& old) {
  const WCHAR* name = PCH_NAME(u"changing_password");
  QL_trace(name, 0);
  loadRules();
  setHistoryIv(record);
  QL_string fresh;
  for (;;) {
    if (m_ui == nullptr ||
        !m_ui->changePassword(user, static_cast<ui::CREDENTIAL>(dialogMode), mMinRule, mAlpha,
                              mNumeric, mLowercase, mUppercase, mSpecials))
      return 3;
    int result = 1;
    QL_string confirmation;
    m_ui->getChangePasswordResult(result, fresh, confirmation);
    if (result != 0) return result;
    if (!checkRules(user, fresh, confirmation, old)) {
      QL_trace_message(name, u"Failing to change password because checkRules says so.\n");
      QL_trace_message(name,
                       u"mMinRule=%i mAlpha=%i mNumeric=%i mLowercase=%i mUppercase=%i "
                       u"mSpecials=%i.\n",
                       mMinRule, mAlpha, mNumeric, mLowercase, mUppercase, mSpecials);
      continue;
    }
    if (check_history(fresh, record, ikey)) {
      QL_trace_message(name, u"Failing to change password because it is in history.\n");
      m_ui->showError(kReused);
      continue;
    }
    break;
  }
  bool recorded = false;
  try {
    change_password(fresh, record, ikey);
    recorded = add_history(fresh, record, ikey);
  } catch (base::ExceptionStack& e) {
    QL_trace_message(name, u"%S error %i.\n", e.getName().c_str(), e.getErrorCode());
    throw base::ExceptionStack(e);
  }
  QL_trace_message(name, u"Changing password %s.\n", recorded ? u"succeeded" : u"failed");
  return 0;
}

bool PasswordChangeHandler::should_change_password(UserDataControl* user) {
  QL_trace(PCH_NAME(u"should_change_password"), 0);
  if ((user->getPasswordUserAction() & 1) != 0) return true;
  const ChangeRequirements requirements = load_requirements();
  if (requirements.preventChanges || !requirements.requireChange) return false;
  const uint64_t lastChanged = static_cast<uint64_t>(readPasswordData(*user).getLastChanged());
  const uint64_t due = lastChanged + static_cast<uint64_t>(requirements.afterDays) * kDayMillis;
  return static_cast<uint64_t>(base::currentTimeMillis()) >= due;
}

int PasswordChangeHandler::should_warn_change_password(UserDataControl* user) {
  QL_trace(PCH_NAME(u"should_warn_change_password"), 0);
  if ((user->getPasswordUserAction() & 1) != 0) return -1;
  const ChangeRequirements requirements = load_requirements();
  if (requirements.preventChanges || !requirements.requireChange) return -1;
  const uint64_t lastChanged = static_cast<uint64_t>(readPasswordData(*user).getLastChanged());
  const uint64_t expiry = lastChanged + static_cast<uint64_t>(requirements.afterDays) * kDayMillis;
  const uint64_t warningStart = expiry - static_cast<uint64_t>(requirements.warnDays) * kDayMillis;
  const uint64_t now = static_cast<uint64_t>(base::currentTimeMillis());
  if (now < warningStart) return -1;
  const uint64_t daysIn = (now - warningStart) / static_cast<uint64_t>(kDayMillis);
  return requirements.warnDays - static_cast<int>(std::min<uint64_t>(daysIn, INT32_MAX));
}

}  // namespace vyr::zph::authprovider
