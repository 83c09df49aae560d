/*
 * Runs a core service inside the test process. The constructor registers two class factories with
 * COM, and the objects they create pass call_function on to answer() in the owning
 * CoreServiceDouble. There the request is unscrambled, parsed and recorded before the configured
 * result is returned. Factories and objects keep a plain reference to their owner, so the owner
 * must outlive calls made through them.
 */
#include "CoreServiceDouble.h"

#include <gtest/gtest.h>

#include <atomic>

#include "clients/QL_scramble_text.h"
#include "framework/QL_xml.h"
#include "host/core_service_interface.h"
#include "platform/guid.h"
#include "platform/oleauto.h"

namespace {

// IUnknown for an object answering IUnknown and one other interface.
template <typename Interface>
class Counted : public Interface {
 public:
  explicit Counted(const IID& iid) : m_iid(iid) {}
  virtual ~Counted() = default;

  // Success hands the caller a reference of its own, which it must release. Assigning this without
  // a cast works because Interface is the sole base, so both accepted ids share one address.
  HRESULT WINAPI QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == m_iid) {
      AddRef();
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG WINAPI AddRef() override { return ++m_refs; }
  ULONG WINAPI Release() override {
    // The decision uses the value returned by the atomic decrement. Reading m_refs again could
    // pick up another thread's change, or touch an object already deleted.
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

 private:
  const IID m_iid;
  // Starts at 1, the reference owned by whoever called new.
  std::atomic<ULONG> m_refs{1};
};

template <typename Interface>
class CoreObject final : public Counted<Interface> {
 public:
  CoreObject(CoreServiceDouble& owner, const IID& iid, bool service)
      : Counted<Interface>(iid), m_owner(owner), m_service(service) {}

  // The IDispatch methods are stubs, so callers have to use call_function through the interface
  // itself, not late binding.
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
    return m_owner.answer(m_service, request, reply, result);
  }

 private:
  CoreServiceDouble& m_owner;
  const bool m_service;
};

template <typename Interface>
class CoreFactory final : public Counted<IClassFactory> {
 public:
  CoreFactory(CoreServiceDouble& owner, const IID& iid, bool service)
      : Counted<IClassFactory>(IID_IClassFactory), m_owner(owner), m_iid(iid), m_service(service) {}

  HRESULT WINAPI CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // The new object holds one reference, QueryInterface adds the caller's, and Release gives up
    // the first. If the interface is refused, that Release brings the count to 0 and deletes the
    // object.
    auto* object = new CoreObject<Interface>(m_owner, m_iid, m_service);
    const HRESULT hr = object->QueryInterface(riid, out);
    object->Release();
    return hr;
  }
  HRESULT WINAPI LockServer(BOOL) override { return S_OK; }

 private:
  CoreServiceDouble& m_owner;
  const IID m_iid;
  const bool m_service;
};

}  // namespace

CoreServiceDouble::CoreServiceDouble() {
  EXPECT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  m_userFactory = new CoreFactory<JX_core_disp_i>(*this, zph::core::kUserInterfaceId, false);
  m_serviceFactory =
      new CoreFactory<JX_core_service_disp_i>(*this, zph::core::kServiceInterfaceId, true);
  EXPECT_EQ(CoRegisterClassObject(zph::core::kUserClassId, m_userFactory, CLSCTX_ALL,
                                  REGCLS_MULTIPLEUSE, &m_userCookie),
            S_OK);
  EXPECT_EQ(CoRegisterClassObject(zph::core::kServiceClassId, m_serviceFactory, CLSCTX_ALL,
                                  REGCLS_MULTIPLEUSE, &m_serviceCookie),
            S_OK);
}

// Undoes the constructor: the registrations are revoked first, then the references from new are
// dropped, and CoUninitialize comes last because the calls before it still need COM.
CoreServiceDouble::~CoreServiceDouble() {
  CoRevokeClassObject(m_userCookie);
  CoRevokeClassObject(m_serviceCookie);
  m_userFactory->Release();
  m_serviceFactory->Release();
  CoUninitialize();
}

void CoreServiceDouble::setPoliciesReply(const std::u16string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_policies = text;
}

// Names and values are inserted as they are, so they must already be valid XML: {"a", "10"}
// becomes <a>10</a>, while a raw '<' in a value would break the document.
std::u16string CoreServiceDouble::policiesDocument(
    const std::vector<std::pair<std::u16string, std::u16string>>& values) {
  std::u16string text = u"<?xml version=\"1.0\"?><policies>";
  for (const auto& [name, value] : values) text += u"<" + name + u">" + value + u"</" + name + u">";
  return text + u"</policies>";
}

// Returns a copy, so callers can go through the list without holding the lock.
std::vector<CoreCall> CoreServiceDouble::calls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calls;
}

int CoreServiceDouble::count(const std::u16string& function) const {
  int found = 0;
  // calls() takes the mutex itself. It is not recursive, so locking it here as well would
  // deadlock.
  for (const CoreCall& call : calls()) found += call.function == function ? 1 : 0;
  return found;
}

HRESULT CoreServiceDouble::answer(bool service, BSTR request, BSTR* reply, LONG* result) {
  CoreCall call;
  call.service = service;
  BSTR plain = nullptr;
  EXPECT_EQ(QL_unscramble_text(request, &plain), S_OK);
  QL_xml_doc_ptr document(QL_xml_doc::create());
  EXPECT_EQ(document->load_text(plain), 1);
  SysFreeString(plain);
  // A request without a function element is still recorded, with an empty name.
  if (QL_xml_node* function = document->root()->child(0, u"function")) {
    call.function = function->get_attribute(u"name");
    for (unsigned i = 0; QL_xml_node* parameter = function->child(i, u"parameter"); ++i) {
      const WCHAR* text = parameter->text();
      // An element without text is recorded as an empty string, because a std::u16string cannot be
      // built from a null pointer.
      call.parameters.emplace_back(parameter->get_attribute(u"name"), text != nullptr ? text : u"");
    }
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  // Recorded before the failure check, so a call that is made to fail still counts.
  m_calls.push_back(call);
  // A configured failure returns with reply and result untouched.
  if (FAILED(m_callResult)) return m_callResult;
  *result = m_result;
  // Other operations get the result number but no reply text.
  if (call.function == u"get_policies") {
    EXPECT_EQ(QL_scramble_text(m_policies.c_str(), reply), S_OK);
  }
  return m_callResult;
}
