#include "unit/core_client/CraftedCore.h"

#include <thread>

#include "clients/QL_scramble_text.h"

namespace core_test {

namespace {

class CraftedObject final : public JX_core_disp_i, public JX_core_service_disp_i {
 public:
  CraftedObject(CraftedCore& core, bool service) : core_(core), service_(service) {}
  HRESULT WINAPI QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid == IID_IUnknown || riid == zph::core::kUserInterfaceId)
      *out = static_cast<JX_core_disp_i*>(this);
    else if (riid == zph::core::kServiceInterfaceId)
      *out = static_cast<JX_core_service_disp_i*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG WINAPI AddRef() override { return ++refs_; }
  ULONG WINAPI Release() override {
    const ULONG count = --refs_;
    if (count == 0) delete this;
    return count;
  }
  HRESULT WINAPI GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT WINAPI GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT WINAPI Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                        UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT WINAPI call_function(BSTR request, BSTR* reply, LONG* result) override {
    return core_.call(service_, request, reply, result);
  }

 private:
  CraftedCore& core_;
  const bool service_;
  std::atomic<ULONG> refs_{1};
};

class CraftedFactory final : public IClassFactory {
 public:
  CraftedFactory(CraftedCore& core, bool service) : core_(core), service_(service) {}
  HRESULT WINAPI QueryInterface(REFIID riid, void** out) override {
    *out = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  ULONG WINAPI AddRef() override { return ++refs_; }
  ULONG WINAPI Release() override {
    const ULONG count = --refs_;
    if (count == 0) delete this;
    return count;
  }
  HRESULT WINAPI CreateInstance(IUnknown*, REFIID riid, void** out) override {
    auto* object = new CraftedObject(core_, service_);
    const HRESULT hr = object->QueryInterface(riid, out);
    object->Release();
    return hr;
  }
  HRESULT WINAPI LockServer(BOOL) override { return S_OK; }

 private:
  CraftedCore& core_;
  const bool service_;
  std::atomic<ULONG> refs_{1};
};

}  // namespace

CraftedReply scrambled(const std::u16string& text, LONG result) {
  CraftedReply reply;
  reply.kind = CraftedReply::Scrambled;
  reply.text = text;
  reply.result = result;
  return reply;
}

CraftedReply raw_bytes(const std::string& bytes) {
  CraftedReply reply;
  reply.kind = CraftedReply::Raw;
  reply.bytes = bytes;
  return reply;
}

CraftedReply null_reply(LONG result) {
  CraftedReply reply;
  reply.result = result;
  return reply;
}

CraftedReply failed_call(HRESULT hr) {
  CraftedReply reply;
  reply.hr = hr;
  return reply;
}

CraftedCore::CraftedCore() {
  const CLSID* classes[2] = {&zph::core::kServiceClassId, &zph::core::kUserClassId};
  for (int i = 0; i < 2; ++i) {
    auto* factory = new CraftedFactory(*this, i == 0);
    EXPECT_EQ(CoRegisterClassObject(*classes[i], factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                    &cookies_[i]),
              S_OK);
    factory->Release();
  }
}

CraftedCore::~CraftedCore() {
  for (DWORD cookie : cookies_)
    if (cookie != 0) CoRevokeClassObject(cookie);
}

void CraftedCore::answer_with(const CraftedReply& reply) {
  std::lock_guard<std::mutex> hold(mutex_);
  reply_ = reply;
}

void CraftedCore::answer_for(const std::u16string& function, const CraftedReply& reply) {
  std::lock_guard<std::mutex> hold(mutex_);
  function_replies_[function] = reply;
}

std::vector<std::u16string> CraftedCore::requests() {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

namespace {

// The name attribute of the request's function element; "" when there is none.
std::u16string function_of(const std::u16string& request) {
  const size_t element = request.find(u"<function");
  if (element == std::u16string::npos) return u"";
  const size_t start = request.find(u"name=\"", element);
  if (start == std::u16string::npos) return u"";
  const size_t end = request.find(u'"', start + 6);
  return end == std::u16string::npos ? u"" : request.substr(start + 6, end - start - 6);
}

}  // namespace

std::vector<std::u16string> CraftedCore::requests_of(const std::u16string& function) {
  std::vector<std::u16string> out;
  for (const std::u16string& request : requests())
    if (function_of(request) == function) out.push_back(request);
  return out;
}

HRESULT CraftedCore::call(bool service, BSTR request, BSTR* reply, LONG* result) {
  ++calls_;
  if (service) ++service_calls_;
  const int now = ++at_once_;
  for (int seen = most_at_once_.load();
       now > seen && !most_at_once_.compare_exchange_weak(seen, now);) {
  }
  // Gives another caller the chance to overlap, were the client not serialising.
  for (int i = 0; i < 50; ++i) std::this_thread::yield();
  // The reply is made from the script in place: a copy would leave an unwiped block of
  // its text behind, which the wipe tests would blame on the client.
  std::lock_guard<std::mutex> hold(mutex_);
  BSTR plain = nullptr;
  const CraftedReply* chosen = &reply_;
  if (SUCCEEDED(QL_unscramble_text(request, &plain))) {
    requests_.emplace_back(plain, SysStringLen(plain));
    const auto found = function_replies_.find(function_of(requests_.back()));
    if (found != function_replies_.end()) chosen = &found->second;
  }
  SysFreeString(plain);
  --at_once_;
  const CraftedReply& answer = *chosen;
  if (FAILED(answer.hr)) return answer.hr;
  *result = answer.result;
  switch (answer.kind) {
    case CraftedReply::Scrambled:
      return QL_scramble_text(answer.text.c_str(), reply);
    case CraftedReply::Raw:
      *reply = SysAllocStringByteLen(answer.bytes.data(), static_cast<UINT>(answer.bytes.size()));
      return S_OK;
    case CraftedReply::Null:
      *reply = nullptr;
      return S_OK;
  }
  return S_OK;
}

void CoreClientTest::SetUp() {
  FreshRoot::SetUp();
  ASSERT_GE(CoInitialize(nullptr), 0);
}

void CoreClientTest::TearDown() {
  CoUninitialize();
  FreshRoot::TearDown();
}

}  // namespace core_test
