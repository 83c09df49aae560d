// The provider with a controller over doubles: documents, key requests, the notify table,
// logoff events, the user-mode thread and teardown with calls in flight.
#include "authprovider/AuthProvider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "AuthDoubles.h"
#include "AuthTestSupport.h"
#include "authprovider/AuthSid.h"
#include "framework/QL_com.h"
#include "platform/registry.h"
#include "platform/synch.h"
#include "platform/threads.h"
#include "unit/keys/keys_test_support.h"

namespace {

using namespace vyr::zph::authprovider;
using auth_doubles::Doubles;

constexpr char16_t kUserContext[] = u"<context><user/></context>";
constexpr char16_t kSystemContext[] = u"<context><system_context/></context>";
constexpr char16_t kLogoffSuffix[] = u"{A4F5B09F-485B-499e-A352-97DCF459DBE8}";

std::u16string take(BSTR text) {
  std::u16string copy = text == nullptr ? u"<null>" : std::u16string(text, SysStringLen(text));
  SysFreeString(text);
  return copy;
}

std::u16string configuration(bool user) {
  std::u16string text =
      u"\uFEFF<?xml version=\"1.0\"?>\r\n"
      u"  <configuration>\r\n"
      u"    <keys>\r\n"
      u"      <provider_id>ZPH Auth Provider</provider_id>\r\n"
      u"    </keys>\r\n"
      u"    <description>\r\n"
      u"    </description>\r\n"
      u"    <notifications>\r\n"
      u"      <notify when=\"screen_saver_activated\" type=\"synchronous\"></notify>\r\n"
      u"      <notify when=\"user_logon\" type=\"synchronous\"></notify>\r\n"
      u"      <notify when=\"user_logoff\" type=\"synchronous\"></notify>\r\n"
      u"      <notify when=\"screen_unlock\" type=\"synchronous\"></notify>\r\n"
      u"      <notify when=\"sync_user_data\" type=\"synchronous\"></notify>\r\n"
      u"      <notify when=\"screen_lock\" type=\"synchronous\"></notify>\r\n";
  if (user) text += u"      <notify when=\"key_enumeration\" type=\"synchronous\"></notify>\r\n";
  return text + u"    </notifications>\r\n  </configuration>\r\n";
}

std::u16string information(const std::u16string& keys) {
  return u"\uFEFF<?xml version=\"1.0\"?>\r\n"
         u"  <information>\r\n"
         u"    <description>\r\n"
         u"      <provider_name>ZPH Auth Provider</provider_name>\r\n"
         u"      <version>1.0.0.0</version>\r\n"
         u"    </description>\r\n" +
         keys + u"  </information>\r\n";
}

// The vault answered and holds no key of ours.
const std::u16string kNoKeys = information(u"    <keys>\r\n    </keys>\r\n");
// The vault did not answer.
const std::u16string kNoVault = information(u"");

class AuthProviderTest : public AuthTraceTest {
 protected:
  void SetUp() override {
    AuthTraceTest::SetUp();
    world = doubles.world;
    world->userFound = false;  // logons end at once
  }
  void TearDown() override {
    release();
    AuthTraceTest::TearDown();
  }
  AuthProvider* make() {
    provider = new AuthProvider(doubles.dependencies());
    return provider;
  }
  void release() {
    if (provider != nullptr) static_cast<QL_com*>(provider)->Release();
    provider = nullptr;
  }
  HRESULT start(const char16_t* context, std::u16string* config = nullptr,
                std::u16string* info = nullptr) {
    BSTR c = nullptr, i = nullptr;
    const HRESULT hr = provider->start(context, &c, &i);
    std::u16string ct = take(c), it = take(i);
    if (config) *config = ct;
    if (info) *info = it;
    return hr;
  }
  // Polls the trace file (real time, bounded) for a line a thread of the provider writes.
  bool waitForTrace(const std::u16string& text, int times = 1) {
    for (int i = 0; i < 20000; ++i) {
      if (traceCount(text) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  HRESULT notify(const std::u16string& document) {
    BSTR out = reinterpret_cast<BSTR>(1);
    const HRESULT hr = provider->notify(u"<context/>", document.c_str(), &out);
    EXPECT_EQ(out, nullptr);
    return hr;
  }

  Doubles doubles;
  std::shared_ptr<auth_doubles::World> world;
  AuthProvider* provider = nullptr;
};

TEST_F(AuthProviderTest, ConfigurationAndInformationDocuments) {
  make();
  std::u16string config, info;
  ASSERT_EQ(start(kSystemContext, &config, &info), S_OK);
  EXPECT_EQ(config, configuration(false));
  EXPECT_EQ(info, kNoKeys);
  EXPECT_EQ(provider->controller(), nullptr);
  release();

  make();
  ASSERT_EQ(start(kUserContext, &config, &info), S_OK);
  EXPECT_EQ(config, configuration(true));
  EXPECT_NE(provider->controller(), nullptr);
  EXPECT_EQ(start(kUserContext), E_UNEXPECTED);  // one controller per provider
}

TEST_F(AuthProviderTest, UnusableContextsGiveTheSystemInstance) {
  for (const char16_t* context : {u"<context><unclosed>", u"", u"<other/>"}) {
    make();
    std::u16string config;
    EXPECT_EQ(start(context, &config), S_OK);
    EXPECT_EQ(config, configuration(false));
    EXPECT_EQ(provider->controller(), nullptr);
    release();
  }
  EXPECT_EQ(traceCount(u"Malformed XML buffer!\n"), 1);
  EXPECT_EQ(traceCount(u"Context node is missing!\n"), 2);
}

TEST_F(AuthProviderTest, InformationListsOurKeysAndThoseWithoutAProviderWithoutSecrets) {
  JX_encryption_key ours =
      keys_test::provider_key(u"QL12", 256, u"Finance", keys_test::kGuidA, u"1");
  const uint8_t secret[] = {0xAB, 0xCD, 0xEF};
  ours.set_secret(secret, sizeof(secret));
  JX_encryption_key otherCase =
      keys_test::provider_key(u"QL12", 256, u"Other", keys_test::kGuidB, u"2");
  otherCase.set_key_id(JX_key_id(&keys_test::kGuidB, u"zph auth provider", u"2"));
  JX_encryption_key bare;
  bare.set_algorithm(u"QL10", 128);
  bare.set_name(u"Bare");
  bare.set_key_id(JX_key_id(&keys_test::kGuidB, nullptr, nullptr));
  doubles.vault->keys = {ours, otherCase, bare};
  make();
  EXPECT_EQ(take(provider->get_information_document()),
            information(u"    <keys>\r\n"
                        u"      <key id=\"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}\" "
                        u"algorithm=\"QL12\" strength=\"256\">\r\n"
                        u"        <name>Finance</name>\r\n"
                        u"        <provider_id>ZPH Auth Provider</provider_id>\r\n"
                        u"        <key_context>1</key_context>\r\n"
                        u"      </key>\r\n"
                        u"      <key id=\"{00000001-0002-0003-0405-060708090A0B}\" "
                        u"algorithm=\"QL10\" strength=\"128\">\r\n"
                        u"        <name>Bare</name>\r\n"
                        u"      </key>\r\n"
                        u"    </keys>\r\n"));
  doubles.vault->status = -5;
  EXPECT_EQ(take(provider->get_information_document()), kNoVault);
}

TEST_F(AuthProviderTest, DataChannelPollIsAnsweredWithoutADocument) {
  make();
  ASSERT_EQ(start(kUserContext), S_OK);
  BSTR out = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(provider->get_information(u"<x/>", u"<function name=\"GET_DC_RESPONSE\"/>", &out),
            S_FALSE);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(provider->get_information(u"<function name=\"get_dc_response\"/>", nullptr, &out),
            S_FALSE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(world->count("vault.save_bkeys"), 1);  // only start's document
  // Anything else is answered with the information document.
  EXPECT_EQ(provider->get_information(u"<x/>", u"<function name=\"other\"/>", &out), S_FALSE);
  EXPECT_EQ(take(out), kNoKeys);
}

TEST_F(AuthProviderTest, ThreeKeysAreThreeRequestsOneQueuedTwoRefused) {
  world->bools[u"enable_auth_on_file_access"] = true;
  world->holdGetUser = true;  // the first request stays queued while it is handled
  make();
  ASSERT_EQ(start(kUserContext), S_OK);
  const char16_t* request =
      u"<constraints><keys>"
      u"<key id=\"{11111111-0000-0000-0000-000000000001}\" key_context=\"1\"/>"
      u"<key id=\"{11111111-0000-0000-0000-000000000002}\"/>"
      u"<key id=\"{11111111-0000-0000-0000-000000000003}\" key_context=\"3\"/>"
      u"</keys></constraints>";
  BSTR out = nullptr;
  EXPECT_EQ(provider->get_information(request, nullptr, &out), S_FALSE);
  EXPECT_EQ(take(out), kNoKeys);
  const std::u16string text = traces();
  const size_t a = text.find(u"Requesting key with id: '{11111111-0000-0000-0000-000000000001}'\n");
  const size_t b = text.find(u"Requesting key with id: '{11111111-0000-0000-0000-000000000002}'\n");
  const size_t c = text.find(u"Requesting key with id: '{11111111-0000-0000-0000-000000000003}'\n");
  ASSERT_NE(c, std::u16string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(traceCount(u"zphlogon adding event GETKEY to the queue.\n"), 1);
  EXPECT_EQ(traceCount(u"zphlogon Refusing to add event GETKEY to the queue.\n"), 2);
  EXPECT_LT(text.find(u"zphlogon adding event GETKEY"),
            text.find(u"zphlogon Refusing to add event GETKEY"));
  world->set([&] { world->holdGetUser = false; });
}

TEST_F(AuthProviderTest, KeysInConstraints) {
  std::vector<JX_key_id> keys;
  EXPECT_TRUE(AuthProvider::get_keys_in_constraints(
      u"<constraints><keys><key id=\"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}\" key_context=\"2\"/>"
      u"<key id=\"00000001-0002-0003-0405-060708090A0B\"/></keys></constraints>",
      keys));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys_test::same_bytes(keys[0].get_guid(), keys_test::kGuidA));
  EXPECT_EQ(keys_test::context_of(keys[0]), u"2");
  EXPECT_TRUE(keys_test::same_bytes(keys[1].get_guid(), keys_test::kGuidB));
  EXPECT_EQ(keys_test::context_of(keys[1]), u"");
  EXPECT_FALSE(AuthProvider::get_keys_in_constraints(u"<constraints/>", keys));
  EXPECT_FALSE(AuthProvider::get_keys_in_constraints(u"<broken", keys));
  EXPECT_EQ(traceCount(u"Unable to find keys node.\n"), 1);
  EXPECT_EQ(traceCount(u"Malformed XML document!\n"), 1);
}

TEST_F(AuthProviderTest, NotifyTable) {
  world->bools[u"enable_windows_logon"] = true;
  make();
  ASSERT_EQ(start(kUserContext), S_OK);
  struct Case {
    std::u16string document;
    std::u16string trace;   // the provider's own, "" for none
    std::u16string queued;  // what reaches the queue (or the vault for lock and unlock)
    const char* vault;
  } cases[] = {
      {u"<function name=\"simple_notify\"><simple_notify>logon</simple_notify></function>",
       u"zphlogon: log-on attempt detected.\n", u"Adding LOGON event to queue.\n", nullptr},
      {u"<function name=\"SIMPLE_NOTIFY\"><simple_notify>LOGOFF</simple_notify></function>", u"",
       u"Adding LOGOFF event to queue.\n", nullptr},
      {u"<function "
       u"name=\"simple_notify\"><simple_notify>recover_credential</simple_notify></function>",
       u"", u"Adding RECOVER_CRED event to queue.\n", nullptr},
      {u"<function "
       u"name=\"simple_notify\"><simple_notify>os_token_trigger</simple_notify></function>",
       u"", u"Adding LOGON OS token trigger event to queue.\n", nullptr},
      {u"<function name=\"simple_notify\"><simple_notify>User_Logon</simple_notify></function>",
       u"", u"Adding LOGON Windows logon event to queue.\n", nullptr},
      {u"<notification type=\"user_logoff\"/>", u"user_logoff: sending zph logoff event.\n",
       u"Adding LOGOFF Windows logoff event to queue.\n", nullptr},
      {u"<notification type=\"Sync_User_Data\"/>", u"sync_user_data: sending zph sync event.\n",
       u"Adding SYNC_USER event to queue.\n", nullptr},
      {u"<notification type=\"screen_lock\"/>", u"screen_lock: sending zph screen_lock event.\n",
       u"", "vault.set_locked_state 1"},
      {u"<notification type=\"screen_unlock\"/>", u"screen_unlock: sending screen unlock event.\n",
       u"", "vault.set_locked_state 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notify(c.document), S_OK);
    if (!c.trace.empty()) {
      EXPECT_EQ(traceCount(c.trace), 1) << narrow(c.document);
    }
    if (!c.queued.empty()) {
      EXPECT_TRUE(waitForTrace(c.queued)) << narrow(c.document);
    }
    if (c.vault != nullptr) {
      EXPECT_TRUE(world->waitFor(c.vault)) << narrow(c.document);
    }
  }
  EXPECT_EQ(traceCount(u"SCREEN_LOCK event to queue"), 0);
  EXPECT_EQ(notify(u"<notification type=\"other\"/>"), S_OK);
  EXPECT_EQ(traceCount(u"Unrecognised notification: sending no event.\n"), 1);
  // Nothing for an unknown simple notification, another function or a broken document.
  const int threads = traceCount(u"notify_thread_proc");
  EXPECT_EQ(
      notify(u"<function name=\"simple_notify\"><simple_notify>reboot</simple_notify></function>"),
      S_OK);
  EXPECT_EQ(notify(u"<function name=\"other\"><simple_notify>logon</simple_notify></function>"),
            S_OK);
  EXPECT_EQ(notify(u"<broken"), S_OK);
  EXPECT_EQ(traceCount(u"notify_thread_proc"), threads);

  EXPECT_EQ(provider->notify(nullptr, u"<x/>", nullptr), E_INVALIDARG);
  EXPECT_EQ(provider->notify(u"<x/>", nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(provider->notify(u"<x/>", u"<notification type=\"key_enumeration\"/>", nullptr), S_OK);
  BSTR out = nullptr;
  EXPECT_EQ(provider->notify(u"<x/>", u"<notification type=\"KEY_ENUMERATION\"/>", &out), S_OK);
  EXPECT_EQ(take(out), kNoKeys);
}

TEST_F(AuthProviderTest, SystemLogoffSignalsEveryUserInstance) {
  const std::u16string sids[] = {u"S-1-5-21-1-2-3-1001", u"S-1-5-21-1-2-3-1002"};
  std::vector<HANDLE> events;
  for (const auto& sid : sids) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, sid.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    events.push_back(
        CreateEventW(nullptr, FALSE, FALSE, (u"Global\\" + sid + kLogoffSuffix).c_str()));
  }
  make();
  ASSERT_EQ(start(kSystemContext), S_OK);
  EXPECT_EQ(
      notify(u"<function name=\"simple_notify\"><simple_notify>logon</simple_notify></function>"),
      S_OK);
  for (HANDLE e : events) EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  EXPECT_EQ(
      notify(u"<function name=\"simple_notify\"><simple_notify>LOGOFF</simple_notify></function>"),
      S_OK);
  for (HANDLE e : events) {
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    CloseHandle(e);
  }
}

// A controller that cannot be made, or a user-mode thread that cannot: start fails, nothing
// of the user instance is left running, and the instance stays inert. Above all a LOGOFF on
// it does not take the system instance's road and signal every session's logoff event.
TEST_F(AuthProviderTest, FailedStartLeavesAnInertInstance) {
  const std::u16string sid = u"S-1-5-21-1-2-3-1001";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, sid.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  HANDLE logoff = CreateEventW(nullptr, FALSE, FALSE, (u"Global\\" + sid + kLogoffSuffix).c_str());
  world->bools[u"enable_auth_on_file_access"] = true;
  const struct {
    const char* name;
    int succeeding;  // thread creations that succeed before one fails
    int controllersEnded;
  } cases[] = {{"controller thread", 0, 0}, {"user-mode thread", 1, 1}};
  for (const auto& c : cases) {
    const int ended = world->count("sync.end");
    make();
    zph::platform::fail_next_thread_creations(1, c.succeeding);
    EXPECT_EQ(start(kUserContext), E_OUTOFMEMORY) << c.name;
    zph::platform::fail_next_thread_creations(0);
    EXPECT_EQ(provider->controller(), nullptr) << c.name;
    EXPECT_EQ(world->count("sync.end") - ended, c.controllersEnded) << c.name;
    EXPECT_EQ(start(kUserContext), E_UNEXPECTED) << c.name;
    EXPECT_EQ(notify(u"<function name=\"simple_notify\"><simple_notify>logoff</simple_notify>"
                     u"</function>"),
              S_FALSE)
        << c.name;
    EXPECT_EQ(WaitForSingleObject(logoff, 0), WAIT_TIMEOUT) << c.name;
    BSTR out = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(provider->get_information(
                  u"<constraints><keys><key id=\"{11111111-0000-0000-0000-000000000001}\"/>"
                  u"</keys></constraints>",
                  nullptr, &out),
              S_FALSE)
        << c.name;
    SysFreeString(out);
    EXPECT_EQ(traceCount(u"zphlogon adding event GETKEY"), 0) << c.name;
    release();
  }
  CloseHandle(logoff);
}

// What fails inside an interface method stays inside it: the host gets a result.
TEST_F(AuthProviderTest, FailuresInsideTheInterfaceMethodsBecomeResults) {
  make();
  ASSERT_EQ(start(kUserContext), S_OK);
  doubles.vault->outOfMemory = true;
  BSTR out = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(provider->notify(u"<c/>", u"<notification type=\"key_enumeration\"/>", &out), S_FALSE);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(provider->get_information(u"<x/>", nullptr, &out), E_OUTOFMEMORY);
  EXPECT_EQ(out, nullptr);
  release();

  // A start whose documents cannot be made fails, and leaves no user instance running.
  make();
  BSTR config = reinterpret_cast<BSTR>(1), info = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(provider->start(kUserContext, &config, &info), E_OUTOFMEMORY);
  EXPECT_EQ(config, nullptr);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(provider->controller(), nullptr);
  EXPECT_EQ(world->count("sync.end"), 2);  // the first provider's and this one's
}

TEST_F(AuthProviderTest, UserModeThreadTurnsLogoffAndOsTokenEventsIntoEvents) {
  struct Core : ICoreService {
    std::vector<uint8_t> data;
    HRESULT get_dc_response(int64_t serial, std::vector<uint8_t>& out) override {
      EXPECT_EQ(serial, 0);
      out = data;
      return S_OK;
    }
  };
  struct Server : IServerRequests {
    std::shared_ptr<auth_doubles::World> w;
    bool server_receive_ost(const std::vector<uint8_t>& data, AuthControl* control) override {
      w->record("server_receive_ost " + std::to_string(data.size()) + (control ? " control" : ""));
      return true;
    }
  };
  auto core = std::make_shared<Core>();
  auto server = std::make_shared<Server>();
  server->w = world;
  auto deps = doubles.dependencies();
  deps->core = core;
  deps->serverRequests = server;
  provider = new AuthProvider(deps);
  ASSERT_EQ(start(kUserContext), S_OK);
  const std::u16string sid = processUserSidText();

  HANDLE logoff = CreateEventW(nullptr, FALSE, FALSE, (u"Global\\" + sid + kLogoffSuffix).c_str());
  SetEvent(logoff);
  ASSERT_TRUE(world->waitFor("dialogs.abortComplete"));
  CloseHandle(logoff);

  HANDLE osToken = CreateEventW(nullptr, FALSE, FALSE,
                                (u"Global\\" + provider->controller()->osTokenEventName()).c_str());
  SetEvent(osToken);  // no data yet
  ASSERT_TRUE(world->waitFor("ostoken.resetInitPending"));
  EXPECT_TRUE(waitForTrace(u"Got empty data for an OS token init.\n"));
  core->data = {1, 2, 3};
  SetEvent(osToken);
  ASSERT_TRUE(world->waitFor("ostoken.resetInitPending", 2));
  EXPECT_EQ(world->count("server_receive_ost 3 control"), 1);
  EXPECT_TRUE(waitForTrace(u"zphlogon adding event LOGON OS token trigger to the queue.\n"));
  CloseHandle(osToken);
}

TEST_F(AuthProviderTest, ReleaseDuringAnOsTokenAnswerWaitsForIt) {
  struct Core : ICoreService {
    HRESULT get_dc_response(int64_t, std::vector<uint8_t>& out) override {
      out = {7};
      return S_OK;
    }
  };
  struct Server : IServerRequests {
    std::shared_ptr<auth_doubles::World> w;
    bool server_receive_ost(const std::vector<uint8_t>&, AuthControl*) override {
      w->record("ost begun");
      std::unique_lock<std::mutex> guard(w->lock);
      w->changed.wait(guard, [&] { return !w->holdGetUser; });
      w->log.push_back("ost returned");
      return false;
    }
  };
  auto server = std::make_shared<Server>();
  server->w = world;
  auto deps = doubles.dependencies();
  deps->core = std::make_shared<Core>();
  deps->serverRequests = server;
  world->holdGetUser = true;
  provider = new AuthProvider(deps);
  ASSERT_EQ(start(kUserContext), S_OK);
  HANDLE osToken = CreateEventW(nullptr, FALSE, FALSE,
                                (u"Global\\" + provider->controller()->osTokenEventName()).c_str());
  SetEvent(osToken);
  // Open until the answer has begun: the user-mode thread may not have made the event yet,
  // and a named event whose last handle closes is gone with its signal.
  const bool begun = world->waitFor("ost begun");
  CloseHandle(osToken);
  if (!begun) world->set([&] { world->holdGetUser = false; });  // a late answer must not hang
  ASSERT_TRUE(begun);
  std::thread releaser([&] { release(); });
  world->set([&] { world->holdGetUser = false; });
  releaser.join();
  const auto order = world->since("ost returned");
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(world->count("sync.end"), 1);
  EXPECT_EQ(order.back(), "sync.end");  // the controller went after the answer was handled
}

TEST_F(AuthProviderTest, TeardownWithNotificationsInFlight) {
  world->bools[u"enable_windows_logon"] = true;
  for (int round = 0; round < 10; ++round) {
    make();
    ASSERT_EQ(start(kUserContext), S_OK);
    for (const char16_t* n :
         {u"<notification type=\"screen_lock\"/>", u"<notification type=\"user_logoff\"/>",
          u"<notification type=\"sync_user_data\"/>", u"<notification type=\"screen_unlock\"/>"})
      EXPECT_EQ(provider->notify(u"<c/>", n, nullptr), S_OK);
    release();
  }
  EXPECT_EQ(world->count("sync.end"), 10);
}

// Tracing off: every trace line takes the trace mutex, which would order the host's threads
// and hide from the thread sanitizer what is left unordered between them.
class AuthProviderUntracedTest : public AuthProviderTest {
 protected:
  void SetUp() override {
    AuthProviderTest::SetUp();
    set_switch(u"S-1-5-18", 0);
  }
};

// The host calls notify and get_information on its own threads, also while start is still
// making the controller: each call sees either no controller yet (and hands nothing on) or
// the whole controller, never a half-published one.
TEST_F(AuthProviderUntracedTest, NotifyAndKeyRequestsRacingStart) {
  constexpr int kRounds = 10;
  const char16_t* request =
      u"<constraints><keys><key id=\"{11111111-0000-0000-0000-000000000001}\"/></keys>"
      u"</constraints>";
  for (int round = 0; round < kRounds; ++round) {
    make();
    std::atomic<bool> started{false};
    std::atomic<int> calls{0};
    std::atomic<int> wrongResults{0};
    std::thread host([&] {
      while (!started.load()) {
        if (provider->notify(u"<c/>", u"<notification type=\"screen_lock\"/>", nullptr) != S_OK)
          ++wrongResults;
        BSTR out = nullptr;
        if (provider->get_information(request, nullptr, &out) != S_FALSE) ++wrongResults;
        SysFreeString(out);
        ++calls;
      }
    });
    while (calls.load() == 0) std::this_thread::yield();  // the host thread is under way
    EXPECT_EQ(start(kUserContext), S_OK);
    started.store(true);
    host.join();
    EXPECT_EQ(wrongResults.load(), 0);
    release();
  }
  EXPECT_EQ(world->count("sync.end"), kRounds);
}

// Keeps a notification thread in its thread-local clean-up, after the controller call has
// returned, for a second (long beside a Release), then records that the clean-up is over.
struct CleanupHold {
  std::mutex lock;
  bool over = false;

  void hold() {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::lock_guard<std::mutex> guard(lock);
    over = true;
  }
  bool wasOver() {
    std::lock_guard<std::mutex> guard(lock);
    return over;
  }
};

CleanupHold g_cleanupHold;

struct HeldAtThreadEnd {
  bool armed = false;
  ~HeldAtThreadEnd() {
    if (armed) g_cleanupHold.hold();
  }
};

// The policy read on the notification thread of a Windows logon arms the hold there; the
// other threads read other values.
struct HoldingPolicy : IAuthPolicy {
  std::shared_ptr<auth_doubles::World> w;
  bool getBool(const WCHAR* key, bool*) override {
    if (std::u16string(key) != u"enable_windows_logon") return false;
    thread_local HeldAtThreadEnd atEnd;
    atEnd.armed = true;
    w->record("policy read");
    return false;
  }
  bool getInt(const WCHAR*, int*) override { return false; }
};

// The module may go once the last Release has returned: no notification thread may still
// be running by then, not even in its own clean-up.
TEST_F(AuthProviderTest, ReleaseReturnsOnlyWhenEveryNotificationThreadHasEnded) {
  auto policy = std::make_shared<HoldingPolicy>();
  policy->w = world;
  auto deps = doubles.dependencies();
  deps->policy = policy;
  provider = new AuthProvider(deps);
  ASSERT_EQ(start(kUserContext), S_OK);
  EXPECT_EQ(
      notify(
          u"<function name=\"simple_notify\"><simple_notify>user_logon</simple_notify></function>"),
      S_OK);
  ASSERT_TRUE(world->waitFor("policy read"));
  release();
  EXPECT_TRUE(g_cleanupHold.wasOver());
}

TEST_F(AuthProviderTest, ClassObjectAndSlots) {
  const LONG before = QL_com_live_objects();
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(
      AuthProvider::getClassObject(doubles.dependencies(), IID_IUnknown, IID_jx_provider, &out),
      CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(AuthProvider::getClassObject(doubles.dependencies(), CLSID_auth_provider, IID_IDispatch,
                                         &out),
            E_NOINTERFACE);
  EXPECT_EQ(QL_com_live_objects(), before);  // the failed query destroyed it

  ASSERT_EQ(AuthProvider::getClassObject(doubles.dependencies(), CLSID_auth_provider,
                                         IID_jx_provider, &out),
            S_OK);
  auto* iface = static_cast<JX_provider_i*>(out);
  // By slot, as the host calls.
  using Six = LONG(WINAPI*)(JX_provider_i*);
  using Seven = HRESULT(WINAPI*)(JX_provider_i*, void*, IUnknown*);
  void** vtable = *reinterpret_cast<void***>(iface);
  EXPECT_EQ(reinterpret_cast<Six>(vtable[6])(iface), 1);
  EXPECT_EQ(reinterpret_cast<Seven>(vtable[7])(iface, nullptr, iface), S_OK);
  EXPECT_EQ(reinterpret_cast<Seven>(vtable[7])(iface, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(iface->Release(), 1u);  // the reference slot 7 added

  void* factory = nullptr;
  ASSERT_EQ(iface->QueryInterface(IID_IClassFactory, &factory), S_OK);
  static_cast<IClassFactory*>(factory)->Release();
  BSTR config = nullptr, info = nullptr;
  EXPECT_EQ(iface->start(kSystemContext, &config, &info), S_OK);
  EXPECT_EQ(take(config), configuration(false));
  SysFreeString(info);
  EXPECT_EQ(iface->Release(), 0u);
  EXPECT_EQ(QL_com_live_objects(), before);
}

}  // namespace
