// Audit events as the core service receives them: the parameters in order with the sender's
// domain and the time, and a refused event traced and otherwise dropped.
#include "audit/AuditEventManager.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audit/Events_Util.h"
#include "platform/codepage.h"
#include "platform/settings.h"
#include "unit/policy/CoreServiceDouble.h"
#include "unit/trace/TraceFixture.h"

namespace {

using vyr::zph::audit::AuditEventManager;
using vyr::zph::audit::kUserEventsTable;
using Fields = std::map<std::u16string, std::u16string>;
using Parameters = std::vector<std::pair<std::u16string, std::u16string>>;

// Both tests' account and core service double are rebuilt for each test. The two settings live
// outside the fixture object, so TearDown clears them; otherwise a later test in the same process
// would still run as CORP and alice. The double goes away first and the base fixture's TearDown
// runs last, the reverse of SetUp.
class AuditEvents : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    zph::platform::set_setting("domain_name", "CORP");
    zph::platform::set_setting("user_name", "alice");
    core_ = std::make_unique<CoreServiceDouble>();
  }
  void TearDown() override {
    core_.reset();
    zph::platform::clear_setting("domain_name");
    zph::platform::clear_setting("user_name");
    TraceFixture::TearDown();
  }

  // The one call the double received, which must be a service-mode "send_zq_event".
  Parameters sentParameters() {
    const std::vector<CoreCall> calls = core_->calls();
    EXPECT_EQ(calls.size(), 1u);
    // ASSERT_EQ needs a function that returns void, so the count is checked with EXPECT_EQ and
    // this return keeps calls[0] from being read when there is no call. The caller then fails
    // again on the empty parameter list.
    if (calls.size() != 1) return {};
    EXPECT_TRUE(calls[0].service);
    EXPECT_EQ(calls[0].function, u"send_zq_event");
    return calls[0].parameters;
  }

  std::unique_ptr<CoreServiceDouble> core_;
};

// Fields is a std::map, so the order in which a row writes its fields is lost and they come out
// sorted by key: ChangeType, DirectoryId, SSO, TokenType. The expected side is a vector of pairs
// because the order itself is under test.
TEST_F(AuditEvents, KnownCallsSendTheirFieldsInNameOrder) {
  struct Case {
    int id;
    int severity;
    Fields fields;
    Parameters expectedFields;
  };
  const std::vector<Case> cases = {
      // OS-token logon.
      {20512,
       0,
       {{u"TokenType", u"3"}, {u"DirectoryId", u"dir-1"}},
       {{u"DirectoryId", u"dir-1"}, {u"TokenType", u"3"}}},
      // Password authentication failed.
      {20513,
       1,
       {{u"TokenType", u"1"}, {u"DirectoryId", u"dir-2"}},
       {{u"DirectoryId", u"dir-2"}, {u"TokenType", u"1"}}},
      // Smartcard PIN change with its kind.
      {20515,
       0,
       {{u"TokenType", u"2"}, {u"DirectoryId", u"d"}, {u"ChangeType", u"1"}},
       {{u"ChangeType", u"1"}, {u"DirectoryId", u"d"}, {u"TokenType", u"2"}}},
      // Smartcard authentication through single sign-on.
      {20512,
       0,
       {{u"SSO", u"True"}, {u"TokenType", u"2"}, {u"DirectoryId", u"d"}},
       {{u"DirectoryId", u"d"}, {u"SSO", u"True"}, {u"TokenType", u"2"}}},
      // Every field at once, and a value that must be entity-encoded on the way.
      {20519,
       1,
       {{u"TokenType", u"2"},
        {u"SSO", u"False"},
        {u"DirectoryId", u"<a&b>"},
        {u"ChangeType", u"0"}},
       {{u"ChangeType", u"0"},
        {u"DirectoryId", u"<a&b>"},
        {u"SSO", u"False"},
        {u"TokenType", u"2"}}},
      {20510, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A new double per row, since sentParameters() accepts exactly one call and the calls of
    // earlier rows would add up.
    core_ = std::make_unique<CoreServiceDouble>();
    // A copy that sendEvent may write to; comparing it with c.fields afterwards shows whether the
    // call changed it.
    Fields fields = c.fields;
    AuditEventManager manager;
    ASSERT_NO_THROW(manager.sendEvent(c.id, c.severity, kUserEventsTable, fields));
    // Five fixed parameters come ahead of the fields. The rows use severities 0 and 1, which is
    // all the conditional below can express; a row with another severity needs a real conversion
    // here.
    Parameters expected = {{u"event", zph::platform::utf8_to_utf16(std::to_string(c.id))},
                           {u"table", u"ZphUserEvents"},
                           {u"severity", c.severity == 0 ? u"0" : u"1"},
                           {u"time", u"0"},
                           {u"domain", u"CORP"}};
    expected.insert(expected.end(), c.expectedFields.begin(), c.expectedFields.end());
    // Comparing whole vectors also fails on an extra, missing or moved parameter, not just on a
    // wrong value.
    EXPECT_EQ(sentParameters(), expected);
    // The caller's fields are left as given.
    EXPECT_EQ(fields, c.fields);
  }
}

// One double takes the ten calls, so its list also shows the sending order: call i must carry id
// 20510 + i as its first parameter. The severity alternates with the id, 0 for 20510 and 1 for
// 20511.
TEST_F(AuditEvents, EveryCredentialEventIdIsSent) {
  AuditEventManager manager;
  Fields fields = {{u"TokenType", u"1"}, {u"DirectoryId", u"d"}};
  for (int id = 20510; id <= 20519; ++id) manager.sendEvent(id, id % 2, kUserEventsTable, fields);
  const std::vector<CoreCall> calls = core_->calls();
  ASSERT_EQ(calls.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(calls[i].parameters.empty());
    EXPECT_EQ(calls[i].parameters[0].second,
              zph::platform::utf8_to_utf16(std::to_string(20510 + i)));
  }
}

// An empty domain still yields a domain parameter, with empty text. For domain DOM and user u\x
// the result stays DOM, so a backslash within the user name does not spill into the domain.
TEST_F(AuditEvents, OnlyTheDomainPartOfTheAccountIsSent) {
  struct Case {
    const char* domain;
    const char* user;
    const char16_t* expected;
  };
  for (const Case& c : std::vector<Case>{{"CORP", "alice", u"CORP"},
                                         {"", "alice", u""},
                                         {"DOM", "u\\x", u"DOM"},
                                         {"WORKGROUP-PC", "bob", u"WORKGROUP-PC"}}) {
    SCOPED_TRACE(c.user);
    zph::platform::set_setting("domain_name", c.domain);
    zph::platform::set_setting("user_name", c.user);
    core_ = std::make_unique<CoreServiceDouble>();
    Fields fields = {{u"TokenType", u"1"}};
    AuditEventManager().sendEvent(20512, 0, kUserEventsTable, fields);
    const Parameters sent = sentParameters();
    // The domain is the fifth parameter, after event, table, severity and time, so index 4 needs
    // at least five entries.
    ASSERT_GE(sent.size(), 5u);
    EXPECT_EQ(sent[4], (std::pair<std::u16string, std::u16string>(u"domain", c.expected)));
  }
}

// Calls Events_Util directly because the manager's sendEvent is given no time. A stream's default
// format keeps six significant digits and switches to an exponent for large values, so
// 1700000000000 becomes 1.7e+12.
TEST_F(AuditEvents, TimeTextAsAStreamWritesIt) {
  struct Case {
    double time;
    const char16_t* expected;
  };
  for (const Case& c : std::vector<Case>{{0, u"0"}, {1.5, u"1.5"}, {1700000000000.0, u"1.7e+12"}}) {
    core_ = std::make_unique<CoreServiceDouble>();
    EXPECT_EQ(Events_Util().sendEvent(20512, 0, c.time, {}, kUserEventsTable), S_OK);
    const Parameters sent = sentParameters();
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(sent[3].second, c.expected);
  }
}

// Three ways to be refused: the call itself fails, the call succeeds but the service answers with
// a negative result, or there is no service. The id in each message keeps one refusal's line from
// satisfying the check for another.
TEST_F(AuditEvents, ARefusedEventIsTracedWithItsResultAndRaisesNothing) {
  enable_tracing();
  Fields fields = {{u"TokenType", u"1"}, {u"DirectoryId", u"d"}};
  core_->setCallResult(E_FAIL);
  EXPECT_NO_THROW(AuditEventManager().sendEvent(20513, 1, kUserEventsTable, fields));
  // The call result goes back to S_OK so that the next refusal comes from the service's own
  // answer. As 32 bits, -7 prints as FFFFFFF9.
  core_->setCallResult(S_OK);
  core_->setResult(-7);
  EXPECT_NO_THROW(AuditEventManager().sendEvent(20514, 1, kUserEventsTable, fields));
  core_.reset();  // no core service at all
  EXPECT_NO_THROW(AuditEventManager().sendEvent(20511, 1, kUserEventsTable, fields));

  const std::string trace = trace_file();
  EXPECT_NE(trace.find(bytes(u"Audit event 20513 was not sent, hr=80004005")), std::string::npos);
  EXPECT_NE(trace.find(bytes(u"Audit event 20514 was not sent, hr=FFFFFFF9")), std::string::npos);
  EXPECT_NE(trace.find(bytes(u"Audit event 20511 was not sent, hr=80040154")), std::string::npos);
}

TEST_F(AuditEvents, ASentEventLeavesNoFailureTrace) {
  // Without tracing the missing failure text would prove nothing, and the count below makes sure
  // that an event was really sent.
  enable_tracing();
  Fields fields = {{u"TokenType", u"1"}};
  AuditEventManager().sendEvent(20512, 0, kUserEventsTable, fields);
  EXPECT_EQ(core_->count(u"send_zq_event"), 1);
  EXPECT_EQ(trace_file().find(bytes(u"was not sent")), std::string::npos);
}

}  // namespace
