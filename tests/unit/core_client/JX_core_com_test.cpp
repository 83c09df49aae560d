// The client against crafted replies: malformed, empty, short and null.
#include "clients/JX_core_com.h"

#include <gtest/gtest.h>

#include <thread>

#include "framework/QL_string.h"
#include "platform/identity.h"
#include "platform/settings.h"
#include "platform/synch.h"
#include "unit/base/FreedMemoryWatch.h"
#include "unit/core_client/CraftedCore.h"

namespace {

using core_test::CoreClientTest;
using core_test::CraftedCore;
using core_test::failed_call;
using core_test::null_reply;
using core_test::raw_bytes;
using core_test::scrambled;
using vyr::zph::base::SecureBuffer;

constexpr HRESULT kInvalidData = static_cast<HRESULT>(0x8007000Du);

class JXCoreCom : public CoreClientTest {};

TEST_F(JXCoreCom, GetDcResponseDecodesTheValue) {
  CraftedCore core;
  struct Case {
    const char16_t* value;
    std::string bytes;
  };
  for (const Case& c : {Case{u"AQL/eno=", std::string("\x01\x02\xFFzz", 5)},
                        Case{u"AQL/\r\neno=", std::string("\x01\x02\xFFzz", 5)},
                        Case{u"YWJj\r\nZGVm\r\n", "abcdef"}, Case{u"YWJ=", "ab"},
                        Case{u"YWI=YWJj", "ab"},  // the first '=' ends it
                        Case{u"YQ", "a"}, Case{u"", ""}}) {
    core.answer_with(scrambled(std::u16string(u"<value>") + c.value + u"</value>"));
    std::string answer = "old";
    JX_core_com client(1);
    EXPECT_EQ(client.get_dc_response(3, answer), S_OK);
    EXPECT_EQ(answer, c.bytes);
  }
  EXPECT_NE(core.requests().back().find(u"<parameter name=\"serial_number\">3</parameter>"),
            std::u16string::npos);
}

TEST_F(JXCoreCom, GetDcResponseFailures) {
  CraftedCore core;
  struct Case {
    core_test::CraftedReply reply;
    HRESULT expected;
  };
  for (const Case& c :
       {Case{scrambled(u"<value>AAAA</value>", -5), -5}, Case{null_reply(), kInvalidData},
        Case{null_reply(-7), -7}, Case{scrambled(u"<other>AAAA</other>"), kInvalidData},
        Case{scrambled(u"<value>AAAA"), kInvalidData},
        Case{failed_call(E_ACCESSDENIED), E_ACCESSDENIED}}) {
    core.answer_with(c.reply);
    std::string answer = "untouched";
    JX_core_com client(1);
    EXPECT_EQ(client.get_dc_response(0, answer), c.expected);
    EXPECT_EQ(answer, "untouched");
  }
}

TEST_F(JXCoreCom, NoRegisteredServiceIsAFailure) {
  std::string answer;
  JX_core_com client(1);
  EXPECT_EQ(client.get_dc_response(0, answer), REGDB_E_CLASSNOTREG);
}

TEST_F(JXCoreCom, AgentGuidChanged) {
  CraftedCore core;
  struct Case {
    core_test::CraftedReply reply;
    HRESULT expected;
    bool changed;
  };
  for (const Case& c : {Case{scrambled(u"<value>TRUE</value>"), S_OK, true},
                        Case{scrambled(u"<value>0</value>"), S_OK, false},
                        Case{scrambled(u"<value>yes</value>"), kInvalidData, false},
                        Case{scrambled(u"<value>true"), kInvalidData, false},
                        Case{null_reply(), kInvalidData, false},
                        Case{scrambled(u"<value>true</value>", -2), -2, false}}) {
    core.answer_with(c.reply);
    bool changed = false;
    JX_core_com client(1);
    EXPECT_EQ(client.has_agent_GUID_changed(&changed), c.expected);
    EXPECT_EQ(changed, c.changed);
  }
  EXPECT_NE(core.requests().back().find(u"name=\"core_has_agent_GUID_changed\""),
            std::u16string::npos);
}

TEST_F(JXCoreCom, KeyPairRepliesWithoutAPairAreFailures) {
  CraftedCore core;
  for (const core_test::CraftedReply& reply :
       {scrambled(u"<asymKkeyPair><publicKey value=\"AQID\"/></asymKkeyPair>"),
        scrambled(u"<asymKkeyPair><publicKey value=\"AQID\"/><privateKey/></asymKkeyPair>"),
        scrambled(u"<asymKkeyPair><publicKey value=\"AQID\""), scrambled(u""), null_reply(),
        raw_bytes("\x01\x02")}) {
    core.answer_with(reply);
    SecureBuffer public_key;
    SecureBuffer private_key;
    JX_core_com client(1);
    EXPECT_EQ(client.generate_asym_keypair(public_key, private_key), kInvalidData);
    EXPECT_TRUE(private_key.isEmpty());
  }
}

TEST_F(JXCoreCom, KeyPairIsDecodedAndThePrivateKeyWiped) {
  CraftedCore core;
  // "PrivateKeyMaterial!!" in Base64; its decoded bytes and its text must not reach the heap
  // unwiped.
  const char16_t kPrivateBase64[] = u"UHJpdmF0ZUtleU1hdGVyaWFsISE=";
  const char kPrivate[] = "PrivateKeyMaterial!!";
  core.answer_with(scrambled(std::u16string(u"<asymKkeyPair><publicKey value=\"AQID\"/>") +
                             u"<privateKey value=\"" + kPrivateBase64 + u"\"/></asymKkeyPair>"));
  SecureBuffer public_key;
  SecureBuffer private_key;
  {
    zph::test::FreedMemoryWatch text_watch(kPrivateBase64, sizeof(kPrivateBase64) - 2);
    zph::test::FreedMemoryWatch bytes_watch(kPrivate, sizeof(kPrivate) - 1);
    {
      JX_core_com client(1);
      ASSERT_EQ(client.generate_asym_keypair(public_key, private_key), S_OK);
    }
    EXPECT_GT(text_watch.blocksFreed(), 0u);
    EXPECT_EQ(text_watch.blocksHoldingPattern(), 0u);
    EXPECT_EQ(bytes_watch.blocksHoldingPattern(), 0u);
  }
  EXPECT_TRUE(public_key.equals("\x01\x02\x03", 3));
  EXPECT_TRUE(private_key.equals(kPrivate, sizeof(kPrivate) - 1));
}

TEST_F(JXCoreCom, RandomNumberNeedsThirtyTwoBytes) {
  CraftedCore core;
  std::string bytes;
  for (int i = 0; i < 40; ++i) bytes += static_cast<char>(i + 1);
  core.answer_with(raw_bytes(bytes));
  uint8_t buffer[32] = {};
  JX_core_com client(1);
  ASSERT_EQ(client.get_random_number(buffer), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 32), bytes.substr(0, 32));

  for (const core_test::CraftedReply& reply :
       {raw_bytes(bytes.substr(0, 31)), raw_bytes(""), null_reply()}) {
    core.answer_with(reply);
    uint8_t untouched[32] = {};
    EXPECT_EQ(client.get_random_number(untouched), kInvalidData);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(untouched), 32), std::string(32, '\0'));
  }
  core.answer_with(null_reply(-3));
  EXPECT_EQ(client.get_random_number(buffer), -3);
}

TEST_F(JXCoreCom, PoliciesAreTheReplyDocument) {
  CraftedCore core;
  core.answer_with(scrambled(u"<policies><a>1</a></policies>"));
  JX_core_com client(0);
  WCHAR* policies = nullptr;
  ASSERT_EQ(client.get_policies(&policies), S_OK);
  const std::u16string text = policies;
  QL_free_string(policies);
  EXPECT_EQ(text.substr(0, 1), u"\uFEFF");
  EXPECT_NE(text.find(u"<a>1</a>"), std::u16string::npos);

  for (const core_test::CraftedReply& reply : {scrambled(u"<policies>"), null_reply()}) {
    core.answer_with(reply);
    policies = nullptr;
    EXPECT_EQ(client.get_policies(&policies), kInvalidData);
    EXPECT_EQ(policies, nullptr);
  }
}

TEST_F(JXCoreCom, EventsAndRequestsSendTheirParametersInOrder) {
  CraftedCore core;
  core.answer_with(null_reply(0));
  JX_core_com client(1);
  EXPECT_EQ(client.send_zq_event(20510, u"ZphUserEvents", 2, u"0", u"DOM",
                                 {{u"TokenType", u"3"}, {u"DirectoryId", u"id"}}),
            S_OK);
  EXPECT_EQ(client.dc_request(u"QOLM____4000_ProtoBufReqType", "pb", 42, u"NkZqProtoBuf", u"evt"),
            S_OK);
  const std::vector<std::u16string> requests = core.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::u16string order[] = {
      u"\"event\">20510<", u"\"table\">ZphUserEvents<", u"\"severity\">2<", u"\"time\">0<",
      u"\"domain\">DOM<",  u"\"DirectoryId\">id<",      u"\"TokenType\">3<"};
  size_t at = 0;
  for (const std::u16string& part : order) {
    const size_t found = requests[0].find(part, at);
    ASSERT_NE(found, std::u16string::npos) << std::string(part.begin(), part.end());
    at = found;
  }
  EXPECT_NE(requests[1].find(u"\"correlation_id\">42<"), std::u16string::npos);
  EXPECT_NE(requests[1].find(u"data=\"cGI=\""), std::u16string::npos);
  EXPECT_EQ(requests[1].find(u">pb<"), std::u16string::npos);
  core.answer_with(null_reply(-4));
  EXPECT_EQ(client.dc_request(u"m", "", 1, u"t", u"e"), -4);
}

// The user-mode guard: the core process of this user at the other elevation refuses.
class JXCoreComGuard : public CoreClientTest {
 protected:
  // A thread that owns the named mutexes until release() is called.
  class Holder {
   public:
    explicit Holder(std::vector<std::u16string> names) {
      thread_ = std::thread([this, names] {
        std::vector<HANDLE> held;
        for (const auto& name : names) held.push_back(CreateMutexW(nullptr, TRUE, name.c_str()));
        ready_.store(true);
        while (!release_.load()) std::this_thread::yield();
        for (HANDLE h : held) {
          ReleaseMutex(h);
          CloseHandle(h);
        }
      });
      while (!ready_.load()) std::this_thread::yield();
    }
    ~Holder() {
      release_.store(true);
      thread_.join();
    }

   private:
    std::atomic<bool> ready_{false};
    std::atomic<bool> release_{false};
    std::thread thread_;
  };

  std::u16string per_user() {
    return u"Local\\{580692B7-AE27-4731-B54B-678785CB0C90}" + zph::platform::process_identity().sid;
  }
  std::u16string per_user_and_elevation() {
    return per_user() + (zph::platform::process_identity().elevated ? u"1" : u"0");
  }
};

TEST_F(JXCoreComGuard, MutexNames) {
  QL_string with_elevation;
  QL_string without;
  ASSERT_TRUE(JX_core_com::get_mutex_name_strings(with_elevation, without));
  EXPECT_EQ(std::u16string(u"Local\\") + without.wstr(), per_user());
  EXPECT_EQ(std::u16string(u"Local\\") + with_elevation.wstr(), per_user_and_elevation());
}

TEST_F(JXCoreComGuard, RefusesWhenOnlyThePerUserMarkIsHeld) {
  CraftedCore core;
  core.answer_with(scrambled(u"<policies/>"));
  WCHAR* policies = nullptr;
  {
    Holder other_elevation({per_user()});
    JX_core_com client(0);
    EXPECT_EQ(client.get_policies(&policies), static_cast<HRESULT>(0x80080005u));
    EXPECT_EQ(core.calls(), 0);
  }
  {
    Holder same_elevation({per_user_and_elevation(), per_user()});
    JX_core_com client(0);
    EXPECT_EQ(client.get_policies(&policies), S_OK);
    QL_free_string(policies);
  }
  JX_core_com client(0);
  EXPECT_EQ(client.get_policies(&policies), S_OK);  // no core process: one may be made
  QL_free_string(policies);
  EXPECT_EQ(core.calls(), 2);
  // The service mode never looks at the marks.
  Holder other_elevation({per_user()});
  JX_core_com service(1);
  EXPECT_EQ(service.get_policies(&policies), S_OK);
  QL_free_string(policies);
}

TEST_F(JXCoreCom, UserModeCallsRunOneAtATime) {
  CraftedCore core;
  core.answer_with(scrambled(u"<value>true</value>"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      CoInitialize(nullptr);
      for (int i = 0; i < 10; ++i) {
        bool changed = false;
        JX_core_com client(0);
        EXPECT_EQ(client.has_agent_GUID_changed(&changed), S_OK);
      }
      CoUninitialize();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(core.calls(), 40);
  EXPECT_EQ(core.most_at_once(), 1);
}

TEST_F(JXCoreCom, CallFailuresAreReturned) {
  CraftedCore core;
  core.answer_with(failed_call(E_OUTOFMEMORY));
  bool changed = false;
  JX_core_com client(1);
  EXPECT_EQ(client.has_agent_GUID_changed(&changed), E_OUTOFMEMORY);
  EXPECT_EQ(call_core(nullptr, u"x", nullptr, nullptr), E_POINTER);
  EXPECT_EQ(call_core_srv(nullptr, u"x", nullptr, nullptr), E_POINTER);
}

}  // namespace
