// The provider interface as the core sees it, and the provider's class id: the core obtains
// it through the library's DllGetClassObject.
#pragma once

#include "platform/com.h"
#include "platform/oleauto.h"

namespace zph::core {

// {FC709927-3D74-47A9-938B-23DFFD7E10D5}
inline constexpr CLSID kProviderClassId = {
    0xFC709927, 0x3D74, 0x47A9, {0x93, 0x8B, 0x23, 0xDF, 0xFD, 0x7E, 0x10, 0xD5}};
// {BA1B6AE0-0B48-4AE8-AE1C-382F3670733E}
inline constexpr IID kProviderInterfaceId = {
    0xBA1B6AE0, 0x0B48, 0x4AE8, {0xAE, 0x1C, 0x38, 0x2F, 0x36, 0x70, 0x73, 0x3E}};

}  // namespace zph::core

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

struct JX_provider_i : IUnknown {
  virtual HRESULT WINAPI start(BSTR context, BSTR* configuration, BSTR* information) = 0;
  virtual HRESULT WINAPI get_information(BSTR first, BSTR second, BSTR* information) = 0;
  virtual HRESULT WINAPI notify(BSTR context, BSTR notification, BSTR* document) = 0;
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
