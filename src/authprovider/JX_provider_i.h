// The provider interface the host calls by slot: IUnknown's three, then start,
// get_information, notify and operation_six. Texts in are BSTRs or plain wide texts; the
// documents out are new BSTRs the host frees.
#pragma once

#include "platform/com.h"
#include "platform/oleauto.h"

// {BA1B6AE0-0B48-4AE8-AE1C-382F3670733E}
extern const IID IID_jx_provider;
// {FC709927-3D74-47A9-938B-23DFFD7E10D5}
extern const CLSID CLSID_auth_provider;

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

struct JX_provider_i : IUnknown {
  virtual HRESULT WINAPI start(LPCOLESTR context, BSTR* configuration, BSTR* information) = 0;
  virtual HRESULT WINAPI get_information(LPCOLESTR first, LPCOLESTR second, BSTR* information) = 0;
  virtual HRESULT WINAPI notify(LPCOLESTR context, LPCOLESTR notification, BSTR* document) = 0;
  virtual LONG WINAPI operation_six() = 0;
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
