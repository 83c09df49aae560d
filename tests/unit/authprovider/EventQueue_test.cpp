// Events and the queue: equality, display texts, the order of next and the duplicate rule.
#include "authprovider/EventQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "AuthTestSupport.h"
#include "framework/QL_guid.h"

namespace {

using namespace vyr::zph::authprovider;

JX_key_id keyId(const char16_t* guid, const WCHAR* context = u"1") {
  QL_guid id(guid);
  return JX_key_id(id.get_guid(), u"ZPH Auth Provider", context);
}

AuthEventPtr event(AuthEventType type, int reason) {
  return makeAuthEvent(type, static_cast<AuthEventReason>(reason));
}

AuthEventPtr getkey(const char16_t* guid, int reason = 100) {
  return std::make_shared<const AuthEvent>(GETKEY, static_cast<AuthEventReason>(reason),
                                           keyId(guid));
}

constexpr const char16_t* kKeyA = u"{11111111-2222-3333-4444-555555555555}";
constexpr const char16_t* kKeyB = u"{99999999-8888-7777-6666-555555555555}";

TEST(AuthEventTest, Texts) {
  struct Case {
    int type, reason;
    const char* text;
  } cases[] = {
      {0, 100, "INVALID"},
      {1, 100, "LOGON"},
      {2, 105, "LOGOFF Windows logoff"},
      {3, 100, "GETKEY"},
      {4, 100, "KILL"},
      {5, 101, "RECOVER_CRED continue recover password"},
      {6, 102, "SYNC_USER continue recover smartcard"},
      {7, 103, "SCREEN_UNLOCK OS token trigger"},
      {8, 104, "SCREEN_LOCK Windows logon"},
      {9, 100, "UNKNOWN"},
      {-1, 106, "UNKNOWN"},
  };
  for (const Case& c : cases) {
    AuthEvent e(static_cast<AuthEventType>(c.type), static_cast<AuthEventReason>(c.reason));
    EXPECT_EQ(narrow(e.toString()), c.text) << c.type << "/" << c.reason;
  }
}

TEST(AuthEventTest, Equality) {
  EXPECT_TRUE(*event(LOGON, 104) == *event(LOGON, 104));
  EXPECT_FALSE(*event(LOGON, 104) == *event(LOGON, 100));
  EXPECT_FALSE(*event(LOGON, 100) == *event(LOGOFF, 100));
  // Another key, same reason: equal (one authentication loads every key of the user).
  EXPECT_TRUE(*getkey(kKeyA) == *getkey(kKeyB));
  // The same key GUID under another reason or context: equal.
  EXPECT_TRUE(*getkey(kKeyA, 100) == *getkey(kKeyA, 103));
  AuthEvent otherContext(GETKEY, REASON_OS_TOKEN_TRIGGER, keyId(kKeyA, u"3"));
  EXPECT_TRUE(*getkey(kKeyA, 100) == otherContext);
  EXPECT_FALSE(*getkey(kKeyA, 100) == *getkey(kKeyB, 103));
}

class EventQueueTest : public AuthTraceTest {};

TEST_F(EventQueueTest, NextTakesKillThenNewestLogoffThenOldest) {
  EventQueue queue;
  EXPECT_TRUE(queue.isEmpty());
  EXPECT_EQ(queue.next(), nullptr);
  AuthEventPtr logon = event(LOGON, 100), logoff = event(LOGOFF, 100), key = getkey(kKeyA),
               windowsLogoff = event(LOGOFF, 105);
  for (const auto& e : {logon, logoff, key, windowsLogoff}) ASSERT_TRUE(queue.addEvent(e));
  EXPECT_EQ(queue.next(), windowsLogoff);
  queue.removeEvent(windowsLogoff);
  EXPECT_EQ(queue.next(), logoff);
  queue.removeEvent(logoff);
  EXPECT_EQ(queue.next(), logon);
  queue.removeEvent(logon);
  EXPECT_EQ(queue.next(), key);

  AuthEventPtr kill = event(KILL, 100);
  ASSERT_TRUE(queue.addEvent(event(LOGOFF, 100)));
  ASSERT_TRUE(queue.addEvent(kill));
  EXPECT_EQ(queue.next(), kill);
  queue.clear();
  EXPECT_TRUE(queue.isEmpty());
}

TEST_F(EventQueueTest, DuplicatesAreRefusedAndTraced) {
  EventQueue queue;
  EXPECT_TRUE(queue.addEvent(event(LOGON, 104)));
  EXPECT_FALSE(queue.addEvent(event(LOGON, 104)));
  EXPECT_EQ(traceCount(u"Discarding duplicate LOGON Windows logon event.\n"), 1);
  EXPECT_TRUE(queue.addEvent(event(LOGON, 100)));
  EXPECT_EQ(traceCount(u"Adding LOGON event to queue.\n"), 1);

  EXPECT_TRUE(queue.addEvent(getkey(kKeyA)));
  EXPECT_FALSE(queue.addEvent(getkey(kKeyB)));       // another key, same reason
  EXPECT_FALSE(queue.addEvent(getkey(kKeyA, 103)));  // the same key, another reason
  EXPECT_TRUE(queue.addEvent(getkey(kKeyB, 103)));
}

TEST_F(EventQueueTest, RemoveTakesTheSameObjectOnly) {
  EventQueue queue;
  AuthEventPtr queued = event(SYNC_USER, 100);
  ASSERT_TRUE(queue.addEvent(queued));
  queue.removeEvent(event(SYNC_USER, 100));
  EXPECT_EQ(queue.next(), queued);
  queue.removeEvent(queued);
  EXPECT_TRUE(queue.isEmpty());
  EXPECT_EQ(traceCount(u"Removing SYNC_USER event.\n"), 1);
}

TEST_F(EventQueueTest, ConcurrentEqualEventsAreAcceptedOnce) {
  EventQueue queue;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j)
        if (queue.addEvent(event(LOGON, 100))) accepted.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
}

}  // namespace
