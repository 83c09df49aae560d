#include "CoreServiceObject.h"

namespace zph::host {

namespace {
std::atomic<long> g_live_objects{0};
}  // namespace

CoreServiceObject::CoreServiceObject(CoreOperations& operations) : operations_(operations) {
  ++g_live_objects;
}

CoreServiceObject::~CoreServiceObject() { --g_live_objects; }

long CoreServiceObject::live_objects() { return g_live_objects.load(); }

HRESULT WINAPI CoreServiceObject::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == core::kUserInterfaceId) {
    *out = static_cast<JX_core_disp_i*>(this);
  } else if (riid == core::kServiceInterfaceId) {
    *out = static_cast<JX_core_service_disp_i*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG WINAPI CoreServiceObject::AddRef() { return ++refs_; }

ULONG WINAPI CoreServiceObject::Release() {
  const ULONG count = --refs_;
  if (count == 0) delete this;
  return count;
}

// Late binding is not offered: clients call the method at its slot.
HRESULT WINAPI CoreServiceObject::GetTypeInfoCount(UINT* count) {
  if (count != nullptr) *count = 0;
  return E_NOTIMPL;
}
HRESULT WINAPI CoreServiceObject::GetTypeInfo(UINT, LCID, ITypeInfo**) { return E_NOTIMPL; }
HRESULT WINAPI CoreServiceObject::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) {
  return E_NOTIMPL;
}
HRESULT WINAPI CoreServiceObject::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*,
                                         EXCEPINFO*, UINT*) {
  return E_NOTIMPL;
}

HRESULT WINAPI CoreServiceObject::call_function(BSTR request, BSTR* reply, LONG* result) {
  if (reply == nullptr || result == nullptr) return E_POINTER;
  *reply = nullptr;
  try {
    *result = operations_.answer(request, reply);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

CoreServiceFactory::CoreServiceFactory(CoreOperations& operations) : operations_(operations) {}

HRESULT WINAPI CoreServiceFactory::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
  *out = static_cast<IClassFactory*>(this);
  AddRef();
  return S_OK;
}

ULONG WINAPI CoreServiceFactory::AddRef() { return ++refs_; }

ULONG WINAPI CoreServiceFactory::Release() {
  const ULONG count = --refs_;
  if (count == 0) delete this;
  return count;
}

HRESULT WINAPI CoreServiceFactory::CreateInstance(IUnknown* outer, REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  auto* object = new (std::nothrow) CoreServiceObject(operations_);
  if (object == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = object->QueryInterface(riid, out);
  object->Release();  // the creation's reference; a failed query ends the object
  return hr;
}

HRESULT WINAPI CoreServiceFactory::LockServer(BOOL) { return S_OK; }

}  // namespace zph::host
