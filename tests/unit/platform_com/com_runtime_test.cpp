#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/com.h"
#include "platform/oleauto.h"

namespace {

const CLSID kEchoClass = {
    0x5a1f0c3e, 0x77d2, 0x4b0e, {0x9b, 0x11, 0x3c, 0x52, 0xa0, 0x6e, 0x18, 0x01}};
const CLSID kOtherClass = {
    0x5a1f0c3e, 0x77d2, 0x4b0e, {0x9b, 0x11, 0x3c, 0x52, 0xa0, 0x6e, 0x18, 0x02}};
const IID IID_IEcho = {
    0x5a1f0c3e, 0x77d2, 0x4b0e, {0x9b, 0x11, 0x3c, 0x52, 0xa0, 0x6e, 0x18, 0x10}};

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
// Shaped as the core service's interfaces: its one method follows IDispatch's four slots.
struct IEcho : IDispatch {
  virtual HRESULT WINAPI Call(BSTR request, BSTR* reply, LONG* result) = 0;
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

std::atomic<int> g_live_echoes{0};

// The reference count and QueryInterface of a test object exposing `Interface`.
template <typename Interface>
class TestObject : public Interface {
 public:
  HRESULT WINAPI QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (!IsEqualIID(riid, IID_IUnknown) && !offers(riid)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<Interface*>(this);
    return S_OK;
  }
  ULONG WINAPI AddRef() override { return ++m_refs; }
  ULONG WINAPI Release() override {
    ULONG left = --m_refs;
    if (left == 0) last_release();
    return left;
  }
  ULONG refs() const { return m_refs; }

 protected:
  virtual bool offers(REFIID riid) const = 0;
  virtual void last_release() = 0;

 private:
  std::atomic<ULONG> m_refs{1};
};

// Answers "echo:" + request and the request's length.
class Echo final : public TestObject<IEcho> {
 public:
  Echo() { ++g_live_echoes; }
  ~Echo() { --g_live_echoes; }

  HRESULT WINAPI GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT WINAPI GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT WINAPI Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                        UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT WINAPI Call(BSTR request, BSTR* reply, LONG* result) override {
    if (reply == nullptr || result == nullptr) return E_POINTER;
    std::u16string text = u"echo:" + std::u16string(request, SysStringLen(request));
    *reply = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    *result = static_cast<LONG>(SysStringLen(request));
    return *reply == nullptr ? E_OUTOFMEMORY : S_OK;
  }

 private:
  bool offers(REFIID riid) const override {
    return IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, IID_IEcho);
  }
  void last_release() override { delete this; }
};

// A class factory owned by the test (it is never deleted by Release) whose count is checked.
class EchoFactory final : public TestObject<IClassFactory> {
 public:
  HRESULT WINAPI CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* echo = new Echo();
    HRESULT hr = echo->QueryInterface(riid, out);
    echo->Release();
    return hr;
  }
  HRESULT WINAPI LockServer(BOOL) override { return S_OK; }

  // Answers only IUnknown, as an object registered by mistake would.
  void stop_being_a_factory() { m_is_factory = false; }
  std::function<void()> on_last_release;

 private:
  bool offers(REFIID riid) const override {
    return m_is_factory && IsEqualIID(riid, IID_IClassFactory);
  }
  void last_release() override {
    if (on_last_release) on_last_release();
  }

  bool m_is_factory = true;
};

// Initialises COM on the test's thread and balances it.
class ComRuntime : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override { CoUninitialize(); }

  DWORD register_echo(EchoFactory& factory, DWORD context = CLSCTX_INPROC_SERVER,
                      const CLSID& clsid = kEchoClass) {
    DWORD cookie = 0;
    EXPECT_EQ(CoRegisterClassObject(clsid, &factory, context, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    return cookie;
  }
};

// Runs `body` on a thread of its own, whose COM initialisation starts at zero.
void on_fresh_thread(const std::function<void()>& body) { std::thread(body).join(); }

TEST(ComInit, CountsPerThreadAndKeepsTheThreadingModel) {
  on_fresh_thread([] {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    void* out = nullptr;
    EXPECT_EQ(CoCreateInstance(kEchoClass, nullptr, CLSCTX_ALL, IID_IUnknown, &out),
              REGDB_E_CLASSNOTREG);  // still initialised once
    CoUninitialize();
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(kEchoClass, nullptr, CLSCTX_ALL, IID_IUnknown, &out),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(out, nullptr);
    CoUninitialize();  // one too many: ignored

    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);  // the model starts anew
    CoUninitialize();
  });
}

TEST(ComInit, EachThreadHasItsOwnCount) {
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  on_fresh_thread([] {
    void* out = nullptr;
    EXPECT_EQ(CoCreateInstance(kEchoClass, nullptr, CLSCTX_ALL, IID_IUnknown, &out),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
  });
  CoUninitialize();
}

TEST(ComInit, RefusesBadArguments) {
  on_fresh_thread([] {
    int reserved = 0;
    EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
    EXPECT_EQ(CoInitializeEx(nullptr, 0x100), E_INVALIDARG);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);  // the refusals were not counted
    CoUninitialize();
  });
}

TEST_F(ComRuntime, RegisterCreateRevokeKeepsReferenceCounts) {
  EchoFactory factory;
  DWORD cookie = register_echo(factory);
  EXPECT_EQ(factory.refs(), 2u);

  IUnknown* object = nullptr;
  ASSERT_EQ(CoCreateInstance(kEchoClass, nullptr, CLSCTX_ALL, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            S_OK);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(g_live_echoes, 1);
  EXPECT_EQ(factory.refs(), 2u);  // the lookup's reference was given back
  EXPECT_EQ(OleRun(object), S_OK);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(g_live_echoes, 0);

  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(factory.refs(), 1u);
  EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
  EXPECT_EQ(factory.refs(), 1u);

  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(kEchoClass, nullptr, CLSCTX_ALL, IID_IUnknown, &out),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(out, nullptr);
}

TEST_F(ComRuntime, CreationFailuresClearTheOutputAndLeakNothing) {
  EchoFactory factory;
  DWORD cookie = register_echo(factory);
  struct Case {
    const char* name;
    CLSID clsid;
    IUnknown* outer;
    DWORD context;
    IID iid;
    HRESULT expected;
  };
  EchoFactory outer;
  const Case cases[] = {
      {"unknown class", kOtherClass, nullptr, CLSCTX_ALL, IID_IUnknown, REGDB_E_CLASSNOTREG},
      {"context not registered", kEchoClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
       REGDB_E_CLASSNOTREG},
      {"interface not offered", kEchoClass, nullptr, CLSCTX_ALL, IID_IClassFactory, E_NOINTERFACE},
      {"aggregation", kEchoClass, &outer, CLSCTX_ALL, IID_IUnknown, CLASS_E_NOAGGREGATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(c.clsid, c.outer, c.context, c.iid, &out), c.expected);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(g_live_echoes, 0);
    EXPECT_EQ(factory.refs(), 2u);
  }
  EXPECT_EQ(CoCreateInstance(kEchoClass, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_INVALIDARG);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

TEST_F(ComRuntime, ARegisteredObjectThatIsNoFactoryIsRefused) {
  EchoFactory not_a_factory;
  not_a_factory.stop_being_a_factory();
  DWORD cookie = register_echo(not_a_factory);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(kEchoClass, nullptr, CLSCTX_ALL, IID_IUnknown, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(not_a_factory.refs(), 2u);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(not_a_factory.refs(), 1u);
}

TEST_F(ComRuntime, RegistrationRefusesBadArgumentsWithoutTakingAReference) {
  EchoFactory factory;
  DWORD cookie = 77;
  EXPECT_EQ(CoRegisterClassObject(kEchoClass, nullptr, CLSCTX_ALL, REGCLS_MULTIPLEUSE, &cookie),
            E_INVALIDARG);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(CoRegisterClassObject(kEchoClass, &factory, CLSCTX_ALL, REGCLS_MULTIPLEUSE, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(CoRegisterClassObject(kEchoClass, &factory, 0, REGCLS_MULTIPLEUSE, &cookie),
            E_INVALIDARG);
  EXPECT_EQ(factory.refs(), 1u);
  on_fresh_thread([&factory] {
    DWORD cookie = 77;
    EXPECT_EQ(CoRegisterClassObject(kEchoClass, &factory, CLSCTX_ALL, REGCLS_MULTIPLEUSE, &cookie),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(cookie, 0u);
  });
  EXPECT_EQ(factory.refs(), 1u);
}

TEST_F(ComRuntime, RevokedLastReferenceMayCallBackIntoTheTable) {
  EchoFactory first;
  EchoFactory second;
  DWORD second_cookie = register_echo(second, CLSCTX_INPROC_SERVER, kOtherClass);
  DWORD first_cookie = register_echo(first);
  ASSERT_EQ(first.Release(), 1u);  // the table now holds the only reference
  first.on_last_release = [second_cookie] { EXPECT_EQ(CoRevokeClassObject(second_cookie), S_OK); };
  EXPECT_EQ(CoRevokeClassObject(first_cookie), S_OK);
  EXPECT_EQ(second.refs(), 1u);
}

TEST_F(ComRuntime, CallsTheFirstMethodAfterIDispatchAtSlotSeven) {
  EchoFactory factory;
  DWORD cookie = register_echo(factory, CLSCTX_LOCAL_SERVER);
  IUnknown* unknown = nullptr;
  ASSERT_EQ(CoCreateInstance(kEchoClass, nullptr, CLSCTX_ALL, IID_IUnknown,
                             reinterpret_cast<void**>(&unknown)),
            S_OK);
  ASSERT_EQ(OleRun(unknown), S_OK);
  IEcho* echo = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_IEcho, reinterpret_cast<void**>(&echo)), S_OK);
  unknown->Release();

  BSTR request = SysAllocString(u"ping");
  BSTR reply = nullptr;
  LONG result = -1;
  ASSERT_EQ(echo->Call(request, &reply, &result), S_OK);
  EXPECT_EQ(std::u16string(reply, SysStringLen(reply)), u"echo:ping");
  EXPECT_EQ(result, 4);
  SysFreeString(reply);

  // The same call made as a caller that knows only the slot number does it.
  using SlotMethod = HRESULT (*)(void* self, BSTR request, BSTR* reply, LONG* result);
  void** vtable = *reinterpret_cast<void***>(echo);
  auto slot_seven = reinterpret_cast<SlotMethod>(vtable[7]);
  reply = nullptr;
  result = -1;
  ASSERT_EQ(slot_seven(echo, request, &reply, &result), S_OK);
  EXPECT_EQ(std::u16string(reply, SysStringLen(reply)), u"echo:ping");
  EXPECT_EQ(result, 4);
  SysFreeString(reply);
  SysFreeString(request);

  EXPECT_EQ(echo->Release(), 0u);
  EXPECT_EQ(g_live_echoes, 0);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

TEST(ComOleRun, RefusesNull) { EXPECT_EQ(OleRun(nullptr), E_INVALIDARG); }

TEST_F(ComRuntime, CreatesFromManyThreadsWhileOtherClassesComeAndGo) {
  EchoFactory factory;
  EchoFactory churned;
  DWORD cookie = register_echo(factory);
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 200;
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};

  std::thread churn([&] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    while (!stop) {
      DWORD other = 0;
      if (CoRegisterClassObject(kOtherClass, &churned, CLSCTX_ALL, REGCLS_MULTIPLEUSE, &other) !=
              S_OK ||
          CoRevokeClassObject(other) != S_OK) {
        ++failures;
      }
    }
    CoUninitialize();
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      if (CoInitialize(nullptr) != S_OK) ++failures;
      BSTR request = SysAllocString(u"abc");
      for (int i = 0; i < kCallsPerThread; ++i) {
        IEcho* echo = nullptr;
        if (CoCreateInstance(kEchoClass, nullptr, CLSCTX_ALL, IID_IEcho,
                             reinterpret_cast<void**>(&echo)) != S_OK) {
          ++failures;
          continue;
        }
        BSTR reply = nullptr;
        LONG result = 0;
        if (echo->Call(request, &reply, &result) != S_OK || result != 3) ++failures;
        SysFreeString(reply);
        echo->Release();
      }
      SysFreeString(request);
      CoUninitialize();
    });
  }
  for (std::thread& caller : callers) caller.join();
  stop = true;
  churn.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(g_live_echoes, 0);
  EXPECT_EQ(factory.refs(), 2u);
  EXPECT_EQ(churned.refs(), 1u);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(factory.refs(), 1u);
}

}  // namespace
