// The COM runtime: per-thread initialisation and the process-wide class table. Objects are
// handed out directly (nothing is marshalled), so the table only has to be thread-safe.
#include <mutex>
#include <vector>

#include "platform/com.h"

namespace {

// How often this thread is initialised and with which threading model.
struct ThreadInit {
  ULONG count = 0;
  DWORD model = 0;
};

thread_local ThreadInit t_init;

constexpr DWORD kModelBit = COINIT_APARTMENTTHREADED;
constexpr DWORD kKnownInitFlags =
    COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;
// Every registration serves any number of creations: a single-use class object is hidden
// only from other processes, and there are none to hide it from.
constexpr DWORD kKnownRegFlags = REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE;

class ClassTable {
 public:
  DWORD add(REFCLSID clsid, IUnknown* factory, DWORD context) {
    factory->AddRef();
    std::lock_guard<std::mutex> lock(m_mutex);
    DWORD cookie = m_next_cookie++;
    if (m_next_cookie == 0) m_next_cookie = 1;
    m_entries.push_back({cookie, clsid, factory, context});
    return cookie;
  }

  // The released factory is Released by the caller, outside the lock, since its last
  // Release may run arbitrary code (including calls back into this table).
  IUnknown* remove(DWORD cookie) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
      if (it->cookie != cookie) continue;
      IUnknown* factory = it->factory;
      m_entries.erase(it);
      return factory;
    }
    return nullptr;
  }

  // The oldest live registration of `clsid` overlapping `context`, AddRef'ed for the caller.
  IUnknown* find(REFCLSID clsid, DWORD context) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Entry& entry : m_entries) {
      if ((entry.context & context) == 0 || !IsEqualCLSID(entry.clsid, clsid)) continue;
      entry.factory->AddRef();
      return entry.factory;
    }
    return nullptr;
  }

 private:
  struct Entry {
    DWORD cookie;
    CLSID clsid;
    IUnknown* factory;
    DWORD context;
  };

  std::mutex m_mutex;
  std::vector<Entry> m_entries;
  DWORD m_next_cookie = 1;
};

// Never destroyed: threads may still create objects while the process exits, and factories
// still registered then may live in modules already unloaded.
ClassTable& class_table() {
  static ClassTable* table = new ClassTable();
  return *table;
}

}  // namespace

extern "C" {

HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD co_init) {
  if (reserved != nullptr || (co_init & ~kKnownInitFlags) != 0) return E_INVALIDARG;
  DWORD model = co_init & kModelBit;
  if (t_init.count > 0) {
    if (t_init.model != model) return RPC_E_CHANGED_MODE;
    ++t_init.count;
    return S_FALSE;
  }
  t_init.count = 1;
  t_init.model = model;
  return S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID reserved) {
  return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

void WINAPI CoUninitialize(void) {
  if (t_init.count > 0) --t_init.count;
}

HRESULT WINAPI CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN factory, DWORD cls_context,
                                     DWORD flags, LPDWORD cookie) {
  if (cookie == nullptr) return E_INVALIDARG;
  *cookie = 0;
  if (factory == nullptr || (cls_context & CLSCTX_ALL) == 0 || (flags & ~kKnownRegFlags) != 0) {
    return E_INVALIDARG;
  }
  if (t_init.count == 0) return CO_E_NOTINITIALIZED;
  *cookie = class_table().add(clsid, factory, cls_context);
  return S_OK;
}

// Needs no initialisation on the calling thread, so that clean-up cannot fail.
HRESULT WINAPI CoRevokeClassObject(DWORD cookie) {
  IUnknown* factory = class_table().remove(cookie);
  if (factory == nullptr) return CO_E_OBJNOTREG;
  factory->Release();
  return S_OK;
}

HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD cls_context, REFIID riid,
                                LPVOID* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (t_init.count == 0) return CO_E_NOTINITIALIZED;
  IUnknown* registered = class_table().find(clsid, cls_context);
  if (registered == nullptr) return REGDB_E_CLASSNOTREG;

  void* factory = nullptr;
  HRESULT hr = registered->QueryInterface(IID_IClassFactory, &factory);
  registered->Release();
  if (FAILED(hr)) return hr;
  if (factory == nullptr) return E_NOINTERFACE;
  auto* class_factory = static_cast<IClassFactory*>(factory);
  hr = class_factory->CreateInstance(outer, riid, out);
  class_factory->Release();
  return hr;
}

HRESULT WINAPI OleRun(LPUNKNOWN object) { return object == nullptr ? E_INVALIDARG : S_OK; }
}
