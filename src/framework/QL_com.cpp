/*
 * Keeps two counts: the one in each object decides when it deletes itself, the module-wide one
 * whether the module may unload. CreateInstance makes no new object; it ends in QueryInterface,
 * which adds the reference that the caller must release. The module handle is stored here too and
 * reads as null until it has been set.
 */
#include "framework/QL_com.h"

#include "framework/QL_trace.h"

namespace {
std::atomic<LONG> g_live_objects{0};
std::atomic<HINSTANCE> g_module{nullptr};
}  // namespace

QL_com::QL_com() {
  QL_trace(u"QL_com::QL_com", 0);
  g_live_objects.fetch_add(1);
}

QL_com::~QL_com() {
  QL_trace(u"QL_com::~QL_com", 0);
  g_live_objects.fetch_sub(1);
}

HRESULT QL_com::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  QL_trace_interface(u"QL_com::QueryInterface", 0, &riid);
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
    QL_com::AddRef();
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG QL_com::AddRef() {
  // fetch_add answers the value before the change, hence the + 1.
  LONG count = m_refs.fetch_add(1) + 1;
  QL_trace_addref(u"QL_com::AddRef", this, count);
  return static_cast<ULONG>(count);
}

ULONG QL_com::Release() {
  // The count comes from the atomic step itself, so when several threads release at once, exactly
  // one of them sees 0 and deletes.
  LONG count = m_refs.fetch_sub(1) - 1;
  QL_trace_release(u"QL_com::Release", this, count);
  if (count == 0) delete this;  // no member is touched after this
  return static_cast<ULONG>(count);
}

HRESULT QL_com::CreateInstance(IUnknown* outer, REFIID riid, void** out) {
  QL_trace_interface(u"QL_com::CreateInstance", 0, &riid);
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  return QueryInterface(riid, out);  // virtual: a derived class hands out its own interfaces
}

HRESULT QL_com::LockServer(BOOL) {
  QL_trace(u"QL_com::LockServer", 0);
  return E_NOTIMPL;
}

LONG QL_com_live_objects() { return g_live_objects.load(); }

HRESULT QL_com_can_unload() { return g_live_objects.load() == 0 ? S_OK : S_FALSE; }

void QL_set_module_handle(HINSTANCE module) { g_module.store(module); }

HINSTANCE QL_get_module_handle() { return g_module.load(); }
