// Rules from policy and their test, the encrypted history, the change schedule and the change
// loop, against the host's policy file, the crypto module and a stored user.
#include "authprovider/PasswordChangeHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "PasswordFixture.h"
#include "auth/PasswordEnvelope.h"
#include "base/Exceptions.h"
#include "proto/PasswordDataProtocolBuffer.pb.h"

namespace password_test {
namespace {

using vyr::zph::authprovider::PasswordChangeHandler;
using vyr::zph::authprovider::PasswordData;
using vyr::zph::authprovider::readPasswordData;
using vyr::zph::base::ExceptionStack;
using vyr::zph::base::SecureBuffer;
namespace env = vyr::zph::auth::envelope;
namespace pb = com::varnok::zph::protocolBuffers;

class ChangeHandler : public PasswordFixture {
 protected:
  void SetUp() override {
    PasswordFixture::SetUp();
    storeUserWithPassword();
  }
  // The error shown for one checkRules call, 0 when accepted.
  unsigned refusal(const std::u16string& fresh, const std::u16string& confirmation,
                   const std::u16string& old) {
    RecordingUi ui;
    PasswordChangeHandler handler(&ui);
    handler.loadRules();
    const bool accepted =
        handler.checkRules(&control_, QL_string(fresh.c_str()), QL_string(confirmation.c_str()),
                           QL_string(old.c_str()));
    if (accepted) {
      EXPECT_TRUE(ui.calls.empty());
      return 0;
    }
    EXPECT_EQ(ui.calls.size(), 1u);
    return ui.calls.empty() ? 1 : static_cast<unsigned>(std::stoul(ui.calls[0].substr(6)));
  }
  // One change as changing_password makes it after the dialog: new envelope, then history.
  bool changeTo(PasswordData& record, const std::u16string& fresh) {
    PasswordChangeHandler handler(nullptr);
    handler.setHistoryIv(record);
    handler.change_password(QL_string(fresh.c_str()), record, ikey_);
    return handler.add_history(QL_string(fresh.c_str()), record, ikey_);
  }
  std::vector<std::string> historyOf(const PasswordData& record) {
    PasswordChangeHandler handler(nullptr);
    handler.setHistoryIv(record);
    pb::PasswordHistory history;
    EXPECT_TRUE(handler.get_history(record.getHistory(), ikey_, history));
    return {history.passwordhash().begin(), history.passwordhash().end()};
  }
  std::string digestOf(const std::u16string& password) {
    PasswordChangeHandler handler(nullptr);
    SecureBuffer digest;
    EXPECT_TRUE(handler.prepare_password(QL_string(password.c_str()), digest));
    return digest.toString();
  }
};

struct RuleCase {
  const char* policy;
  const char16_t* fresh;
  const char16_t* confirmation;  // null: the same as fresh
  const char16_t* old;
  unsigned shown;  // 0: accepted
};

TEST_F(ChangeHandler, RulesAloneAndCombined) {
  const RuleCase cases[] = {
      // Default policy: length 7, no user name, no sequences.
      {"", u"secret8", nullptr, u"secret7", 9603},    // trailing digits changed
      {"", u"xsecret7y", nullptr, u"secret7", 9603},  // old one with two around it
      {"", u"jdoe", nullptr, u"secret7", 9607},       // the account name, but too short
      {"", u"JDOE1234", nullptr, u"secret7", 0},      // begins with it: only equality counts
      {"", u"Secret#1", u"Secret#2", u"secret7", 9606},
      {"", u"secret7", nullptr, u"secret7", 9609},
      {"", u"terces7", nullptr, u"secret7", 0},
      {"<password_minimum_length>2</password_minimum_length>", u"JDoe", nullptr, u"x", 9603},
      {"<password_no_username>false</password_no_username>"
       "<password_minimum_length>2</password_minimum_length>",
       u"JDoe", nullptr, u"x", 0},
      {"<password_no_palindromes>true</password_no_palindromes>", u"abcddcba", nullptr, u"x", 9603},
      {"<password_no_palindromes>true</password_no_palindromes>", u"a", nullptr, u"x", 9607},
      {"<password_no_anagrams>true</password_no_anagrams>", u"terces7", nullptr, u"secret7", 9603},
      {"<password_no_sequences>false</password_no_sequences>", u"secret8", nullptr, u"secret7", 0},
      {"<password_minimum_upper_case_characters>2</password_minimum_upper_case_characters>",
       u"Abcdefg1", nullptr, u"x", 9603},
      {"<password_minimum_upper_case_characters>2</password_minimum_upper_case_characters>",
       u"ABcdefg1", nullptr, u"x", 0},
      {"<password_minimum_numeric_characters>2</password_minimum_numeric_characters>", u"abcdefg1",
       nullptr, u"x", 9603},
      {"<password_minimum_special_characters>1</password_minimum_special_characters>",
       u"Passw\u20acrd", nullptr, u"x", 0},  // the euro sign is punctuation
      {"<password_minimum_lower_case_characters>3</password_minimum_lower_case_characters>",
       u"\u00c4BC\u00e4\u00f6\u00fc1", nullptr, u"x", 0},
      {"<password_minimum_lower_case_characters>4</password_minimum_lower_case_characters>",
       u"\u00c4BC\u00e4\u00f6\u00fc1", nullptr, u"x", 9603},
      {"<password_minimum_alphabetic_characters>8</password_minimum_alphabetic_characters>",
       u"\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587", nullptr, u"x", 0},
      // Combined: every class met but the new one is a sequence of the old.
      {"<password_minimum_upper_case_characters>1</password_minimum_upper_case_characters>"
       "<password_minimum_numeric_characters>1</password_minimum_numeric_characters>"
       "<password_minimum_special_characters>1</password_minimum_special_characters>",
       u"Secret#12", nullptr, u"Secret#1", 9603},
      {"<password_minimum_upper_case_characters>1</password_minimum_upper_case_characters>"
       "<password_minimum_numeric_characters>1</password_minimum_numeric_characters>"
       "<password_minimum_special_characters>1</password_minimum_special_characters>"
       "<password_no_palindromes>true</password_no_palindromes>",
       u"N3w-Words", nullptr, u"Secret#1", 0},
      // Negative values are clamped to 0, not read as huge unsigned minimums.
      {"<password_minimum_length>-1</password_minimum_length>"
       "<password_minimum_upper_case_characters>-5</password_minimum_upper_case_characters>",
       u"x", nullptr, u"secret7", 0},
  };
  for (const RuleCase& c : cases) {
    writePolicies(c.policy);
    EXPECT_EQ(refusal(c.fresh, c.confirmation != nullptr ? c.confirmation : c.fresh, c.old),
              c.shown)
        << "case " << (&c - cases);
  }
}

TEST_F(ChangeHandler, PolicyValuesAreClampedWhenLoaded) {
  writePolicies(
      "<password_minimum_length>-1</password_minimum_length>"
      "<password_minimum_special_characters>100000</password_minimum_special_characters>"
      "<password_minimum_numeric_characters>-2147483648</password_minimum_numeric_characters>"
      "<password_minimum_alphabetic_characters>3</password_minimum_alphabetic_characters>"
      "<password_no_anagrams>TRUE</password_no_anagrams>");
  PasswordChangeHandler handler(nullptr);
  handler.loadRules();
  EXPECT_EQ(handler.minimumLength(), 0);
  EXPECT_EQ(handler.specials(), PasswordChangeHandler::kLongestPassword);
  EXPECT_EQ(handler.numeric(), 0);
  // 3 letters and 199 specials cannot fit in the longest password: the letters give way.
  EXPECT_EQ(handler.alphabetic(), 0);
  EXPECT_TRUE(handler.noAnagrams());
  EXPECT_TRUE(handler.noUserName());  // built-in default
  EXPECT_FALSE(handler.noPalindromes());

  struct DayCase {
    const char* after;
    const char* warn;
    int afterDays, warnDays;
    bool required;
  } days[] = {
      {"30", "3", 30, 3, true},  {"-3", "1", 0, 0, false}, {"30", "40", 30, 30, true},
      {"30", "-2", 30, 0, true}, {"0", "1", 0, 0, false},
  };
  for (const DayCase& d : days) {
    writePolicies(std::string("<password_require_change>true</password_require_change>") +
                  "<password_require_change_after_days>" + d.after +
                  "</password_require_change_after_days><password_require_change_warn_days>" +
                  d.warn + "</password_require_change_warn_days>");
    const auto r = PasswordChangeHandler(nullptr).load_requirements();
    EXPECT_EQ(r.afterDays, d.afterDays) << d.after;
    EXPECT_EQ(r.warnDays, d.warnDays) << d.warn;
    EXPECT_EQ(r.requireChange, d.required) << d.after;
  }
}

// A password meeting the handler's class counts with every code unit in one class only,
// padded with letters to the minimum length: the shortest that can meet them all.
std::u16string shortestMeeting(const PasswordChangeHandler& rules) {
  const std::u16string upper = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::u16string lower = u"abcdefghijklmnopqrstuvwxyz";
  const std::u16string digits = u"0123456789";
  const std::u16string specials = u"!#$%&()*+,-./:;<=>?@[]^_{|}~";
  std::u16string password;
  auto add = [&password](const std::u16string& from, int count) {
    for (int i = 0; i < count; ++i) password.push_back(from[static_cast<size_t>(i) % from.size()]);
  };
  add(upper, rules.upperCase());
  add(lower,
      rules.lowerCase() + std::max(0, rules.alphabetic() - rules.upperCase() - rules.lowerCase()));
  add(digits, rules.numeric());
  add(specials, rules.specials());
  add(lower, rules.minimumLength() - static_cast<int>(password.size()));
  return password;
}

// Counts that together ask for more than the longest password (199 code units) give way in
// a fixed order: the letters first (alphabetic capped at what is left for letters, lower case
// before upper case), then digits, then specials, so that some password the dialog can
// deliver meets every rule.
TEST_F(ChangeHandler, CountsTogetherFitInTheLongestPassword) {
  struct Case {
    const char* policy;
    const char* shown;  // the change dialog: minimum, alpha, numeric, lower, upper, specials
  } cases[] = {
      {"<password_minimum_upper_case_characters>100</password_minimum_upper_case_characters>"
       "<password_minimum_lower_case_characters>100</password_minimum_lower_case_characters>",
       "change 1 7 0 0 99 100 0"},
      {"<password_minimum_length>199</password_minimum_length>"
       "<password_minimum_upper_case_characters>100</password_minimum_upper_case_characters>"
       "<password_minimum_lower_case_characters>100</password_minimum_lower_case_characters>",
       "change 1 199 0 0 99 100 0"},
      {"<password_minimum_alphabetic_characters>199</password_minimum_alphabetic_characters>"
       "<password_minimum_numeric_characters>10</password_minimum_numeric_characters>",
       "change 1 7 189 10 0 0 0"},
      {"<password_minimum_alphabetic_characters>199</password_minimum_alphabetic_characters>"
       "<password_minimum_upper_case_characters>100</password_minimum_upper_case_characters>"
       "<password_minimum_lower_case_characters>50</password_minimum_lower_case_characters>"
       "<password_minimum_numeric_characters>60</password_minimum_numeric_characters>",
       "change 1 7 139 60 39 100 0"},
      {"<password_minimum_alphabetic_characters>150</password_minimum_alphabetic_characters>"
       "<password_minimum_upper_case_characters>100</password_minimum_upper_case_characters>"
       "<password_minimum_lower_case_characters>100</password_minimum_lower_case_characters>"
       "<password_minimum_numeric_characters>50</password_minimum_numeric_characters>"
       "<password_minimum_special_characters>50</password_minimum_special_characters>",
       "change 1 7 99 50 0 99 50"},
      {"<password_minimum_upper_case_characters>5</password_minimum_upper_case_characters>"
       "<password_minimum_numeric_characters>150</password_minimum_numeric_characters>"
       "<password_minimum_special_characters>150</password_minimum_special_characters>",
       "change 1 7 0 49 0 0 150"},
      {"<password_minimum_alphabetic_characters>100000</password_minimum_alphabetic_characters>"
       "<password_minimum_upper_case_characters>100000</password_minimum_upper_case_characters>"
       "<password_minimum_lower_case_characters>100000</password_minimum_lower_case_characters>"
       "<password_minimum_numeric_characters>100000</password_minimum_numeric_characters>"
       "<password_minimum_special_characters>100000</password_minimum_special_characters>",
       "change 1 7 0 0 0 0 199"},
      // Exactly the longest password: nothing gives way.
      {"<password_minimum_alphabetic_characters>149</password_minimum_alphabetic_characters>"
       "<password_minimum_upper_case_characters>99</password_minimum_upper_case_characters>"
       "<password_minimum_lower_case_characters>50</password_minimum_lower_case_characters>"
       "<password_minimum_numeric_characters>50</password_minimum_numeric_characters>",
       "change 1 7 149 50 50 99 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    writePolicies(c.policy);
    PasswordChangeHandler rules(nullptr);
    rules.loadRules();
    const std::u16string password = shortestMeeting(rules);
    EXPECT_LE(password.size(), static_cast<size_t>(PasswordChangeHandler::kLongestPassword));
    // What the dialog bridge can deliver of it.
    const std::u16string delivered = password.substr(0, PasswordChangeHandler::kLongestPassword);

    PasswordData record = readPasswordData(control_);
    RecordingUi ui;
    ui.answer(delivered);
    PasswordChangeHandler handler(&ui);
    EXPECT_EQ(handler.changing_password(&control_, 1, record, ikey_, QL_string(kPassword)), 0);
    EXPECT_EQ(ui.calls, std::vector<std::string>{c.shown});
  }
}

TEST_F(ChangeHandler, ChangeWrapsTheSameIkeyUnderANewSaltAndIv) {
  PasswordData record = readPasswordData(control_);
  const SecureBuffer before = record.getEnvelope();
  clock_->advance(5000);
  PasswordChangeHandler handler(nullptr);
  handler.change_password(QL_string(u"N3w-Words"), record, ikey_);
  const uint8_t* a = before.data();
  const uint8_t* b = record.getEnvelope().data();
  EXPECT_NE(std::string(a + env::kSalt, a + env::kSalt + 32),
            std::string(b + env::kSalt, b + env::kSalt + 32));
  EXPECT_NE(std::string(a + env::kIv, a + env::kIv + 16),
            std::string(b + env::kIv, b + env::kIv + 16));
  EXPECT_EQ(record.getLastChanged(), clock_->unix_time_ms());
  SecureBuffer opened;
  vyr::zph::authprovider::makePasswordToken()->unwrap(QL_string(u"N3w-Words"), record.getEnvelope(),
                                                      opened);
  EXPECT_TRUE(opened.equals(ikey_));

  try {
    handler.change_password(QL_string(u"N3w-Words"), record, SecureBuffer());
    ADD_FAILURE() << "no exception";
  } catch (const ExceptionStack& e) {
    EXPECT_EQ(e.getErrorCode(), 9003u);
    EXPECT_STREQ(e.what(), "Intermediate key missing");
  }
}

TEST_F(ChangeHandler, HistoryKeepsTheTwentyNewestDigests) {
  PasswordData record = readPasswordData(control_);
  for (int i = 0; i <= 20; ++i)
    ASSERT_TRUE(changeTo(record, u"Password-" + std::u16string(1, char16_t(u'a' + i))));
  const std::vector<std::string> entries = historyOf(record);
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(entries.front(), digestOf(u"Password-b"));  // Password-a has gone
  EXPECT_EQ(entries.back(), digestOf(u"Password-u"));
  EXPECT_EQ(entries.back().size(), 32u);
}

TEST_F(ChangeHandler, HistoryCoversTheNewestChangesPolicyNames) {
  PasswordData record = readPasswordData(control_);
  ASSERT_TRUE(changeTo(record, u"First-pass1"));
  ASSERT_TRUE(changeTo(record, u"Second-pass2"));
  struct Case {
    const char* policy;
    const char16_t* candidate;
    bool inHistory;
  } cases[] = {
      {"", u"Second-pass2", false},  // history off by default
      {"<password_enable_history>true</password_enable_history>", u"Second-pass2", true},
      {"<password_enable_history>true</password_enable_history>", u"First-pass1", false},
      {"<password_enable_history>true</password_enable_history>"
       "<password_history_changes>2</password_history_changes>",
       u"First-pass1", true},
      {"<password_enable_history>true</password_enable_history>"
       "<password_history_changes>99</password_history_changes>",
       u"First-pass1", true},
      {"<password_enable_history>true</password_enable_history>"
       "<password_history_changes>-1</password_history_changes>",
       u"Second-pass2", false},
      {"<password_enable_history>true</password_enable_history>", u"Third-pass3", false},
  };
  for (const Case& c : cases) {
    writePolicies(c.policy);
    PasswordChangeHandler handler(nullptr);
    handler.setHistoryIv(record);
    EXPECT_EQ(handler.check_history(QL_string(c.candidate), record, ikey_), c.inHistory)
        << "case " << (&c - cases);
  }
  // Without the IV the history was encrypted with, nothing is read (and nothing overread).
  writePolicies("<password_enable_history>true</password_enable_history>");
  EXPECT_FALSE(
      PasswordChangeHandler(nullptr).check_history(QL_string(u"Second-pass2"), record, ikey_));
  PasswordChangeHandler handler(nullptr);
  handler.setHistoryIv(record);
  SecureBuffer shortKey(ikey_.data(), 16);
  EXPECT_FALSE(handler.check_history(QL_string(u"Second-pass2"), record, shortKey));
}

TEST_F(ChangeHandler, AFailedHistoryUpdateLeavesAReadableHistory) {
  PasswordData record = readPasswordData(control_);
  ASSERT_TRUE(changeTo(record, u"First-pass1"));
  ASSERT_TRUE(changeTo(record, u"Second-pass2"));

  // The old entries cannot be read (no IV of the old envelope): the new digest alone is kept,
  // under the new envelope's IV.
  {
    PasswordChangeHandler handler(nullptr);
    handler.change_password(QL_string(u"Third-pass3"), record, ikey_);
    EXPECT_FALSE(handler.add_history(QL_string(u"Third-pass3"), record, ikey_));
  }
  EXPECT_EQ(historyOf(record), std::vector<std::string>{digestOf(u"Third-pass3")});

  // The cipher fails after the new envelope is made: an empty history, not bytes under an IV
  // that no longer exists.
  {
    PasswordChangeHandler handler(nullptr);
    handler.setHistoryIv(record);
    handler.change_password(QL_string(u"Fourth-pass4"), record, ikey_);
    cryptoMode("cipher_fails");
    EXPECT_FALSE(handler.add_history(QL_string(u"Fourth-pass4"), record, ikey_));
    cryptoMode("");
  }
  EXPECT_TRUE(record.getHistory().empty());
  EXPECT_TRUE(historyOf(record).empty());
  // And the next change starts a history again.
  ASSERT_TRUE(changeTo(record, u"Fifth-pass5"));
  EXPECT_EQ(historyOf(record), std::vector<std::string>{digestOf(u"Fifth-pass5")});
}

TEST_F(ChangeHandler, TheDialogLoopRefusesUntilCancelledOrChanged) {
  writePolicies("<password_enable_history>true</password_enable_history>");
  PasswordData record = readPasswordData(control_);
  ASSERT_TRUE(changeTo(record, u"Used-before1"));
  const std::string envelopeBefore = record.getEnvelope().toString();

  RecordingUi ui;
  ui.answer(u"short");
  ui.answer(u"Used-before1");
  ui.answers.push_back({0, u"Fresh-words9", u"Fresh-words8"});
  PasswordChangeHandler handler(&ui);
  EXPECT_EQ(handler.changing_password(&control_, 1, record, ikey_, QL_string(kPassword)), 1);
  EXPECT_EQ(ui.calls,
            (std::vector<std::string>{"change 1 7 0 0 0 0 0", "error 9607", "change 1 7 0 0 0 0 0",
                                      "error 9609", "change 1 7 0 0 0 0 0", "error 9606",
                                      "change 1 7 0 0 0 0 0"}));
  EXPECT_EQ(record.getEnvelope().toString(), envelopeBefore);

  ui.calls.clear();
  ui.dialogShows = false;
  EXPECT_EQ(handler.changing_password(&control_, 512, record, ikey_, QL_string(kPassword)), 3);
  EXPECT_EQ(ui.calls, std::vector<std::string>{"change 512 7 0 0 0 0 0"});

  ui.calls.clear();
  ui.dialogShows = true;
  ui.answer(u"Fresh-words9");
  EXPECT_EQ(handler.changing_password(&control_, 1, record, ikey_, QL_string(kPassword)), 0);
  EXPECT_NE(record.getEnvelope().toString(), envelopeBefore);
  EXPECT_EQ(historyOf(record),
            (std::vector<std::string>{digestOf(u"Used-before1"), digestOf(u"Fresh-words9")}));
}

TEST_F(ChangeHandler, WarningDaysBeforeExpiry) {
  writePolicies(
      "<password_require_change>true</password_require_change>"
      "<password_require_change_after_days>30</password_require_change_after_days>"
      "<password_require_change_warn_days>3</password_require_change_warn_days>");
  PasswordChangeHandler handler(nullptr);
  struct Day {
    int64_t at;  // ms since the last change
    int warning;
    bool due;
  } days[] = {
      {26 * kDayMillis, -1, false},    {27 * kDayMillis - 1, -1, false},
      {27 * kDayMillis, 3, false},     {28 * kDayMillis - 1, 3, false},
      {28 * kDayMillis, 2, false},     {29 * kDayMillis + 5, 1, false},
      {30 * kDayMillis - 1, 1, false}, {30 * kDayMillis, 0, true},
  };
  int64_t elapsed = 0;
  for (const Day& d : days) {
    clock_->advance(static_cast<uint64_t>(d.at - elapsed));
    elapsed = d.at;
    EXPECT_EQ(handler.should_warn_change_password(&control_), d.warning) << d.at;
    EXPECT_EQ(handler.should_change_password(&control_), d.due) << d.at;
  }

  // A change that is not required is never due nor announced.
  for (const char* policy :
       {"<password_require_change>true</password_require_change>"
        "<password_require_change_after_days>0</password_require_change_after_days>",
        "<password_require_change>true</password_require_change>"
        "<password_require_change_after_days>-30</password_require_change_after_days>",
        "<password_require_change>true</password_require_change>"
        "<password_prevent_changes>true</password_prevent_changes>"}) {
    writePolicies(policy);
    EXPECT_FALSE(handler.should_change_password(&control_)) << policy;
    EXPECT_EQ(handler.should_warn_change_password(&control_), -1) << policy;
  }
}

TEST_F(ChangeHandler, TheChangeBitMakesAChangeDueWithoutWarning) {
  control_.setPasswordUserAction(1);
  PasswordChangeHandler handler(nullptr);
  EXPECT_TRUE(handler.should_change_password(&control_));
  EXPECT_EQ(handler.should_warn_change_password(&control_), -1);
}

}  // namespace
}  // namespace password_test
