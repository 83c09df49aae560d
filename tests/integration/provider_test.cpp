// The provider through the module's DllGetClassObject, as a host reaches it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/com.h"
#include "platform/oleauto.h"
#include "unit/platform_system/fresh_root.h"

namespace {

// {FC709927-3D74-47A9-938B-23DFFD7E10D5}
const CLSID kProviderClass = {
    0xFC709927, 0x3D74, 0x47A9, {0x93, 0x8B, 0x23, 0xDF, 0xFD, 0x7E, 0x10, 0xD5}};
// {BA1B6AE0-0B48-4AE8-AE1C-382F3670733E}
const IID kProviderInterface = {
    0xBA1B6AE0, 0x0B48, 0x4AE8, {0xAE, 0x1C, 0x38, 0x2F, 0x36, 0x70, 0x73, 0x3E}};

// The provider interface's slots after IUnknown's, called by index as the host does.
using Start = HRESULT(WINAPI*)(void*, LPCOLESTR, BSTR*, BSTR*);
using Notify = HRESULT(WINAPI*)(void*, LPCOLESTR, LPCOLESTR, BSTR*);
using Six = LONG(WINAPI*)(void*);

void** slots(IUnknown* object) { return *reinterpret_cast<void***>(object); }

std::u16string take(BSTR text) {
  std::u16string copy = text == nullptr ? u"" : std::u16string(text, SysStringLen(text));
  SysFreeString(text);
  return copy;
}

class ProviderModule : public FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    module_ = dlopen(ZPH_AUTH_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    get_ = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(module_, "DllGetClassObject"));
    can_unload_ = reinterpret_cast<LPFNCANUNLOADNOW>(dlsym(module_, "DllCanUnloadNow"));
    ASSERT_NE(get_, nullptr);
  }
  void TearDown() override {
    if (module_ != nullptr) dlclose(module_);
    FreshRoot::TearDown();
  }
  IUnknown* provider() {
    void* out = nullptr;
    EXPECT_EQ(get_(kProviderClass, kProviderInterface, &out), S_OK);
    return static_cast<IUnknown*>(out);
  }

  void* module_ = nullptr;
  LPFNGETCLASSOBJECT get_ = nullptr;
  LPFNCANUNLOADNOW can_unload_ = nullptr;
};

TEST_F(ProviderModule, ClassObjectForTheProviderOnly) {
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(get_(kProviderInterface, kProviderInterface, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(get_(kProviderClass, IID_IDispatch, &out), E_NOINTERFACE);
  EXPECT_EQ(can_unload_(), S_OK);
}

TEST_F(ProviderModule, SystemInstanceAnswersItsDocuments) {
  IUnknown* object = provider();
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(can_unload_(), S_FALSE);
  EXPECT_EQ(reinterpret_cast<Six>(slots(object)[6])(object), 1);
  BSTR config = nullptr, info = nullptr;
  ASSERT_EQ(reinterpret_cast<Start>(slots(object)[3])(
                object, u"<context><system_context/></context>", &config, &info),
            S_OK);
  const std::u16string configuration = take(config);
  EXPECT_NE(configuration.find(u"<provider_id>ZPH Auth Provider</provider_id>"),
            std::u16string::npos);
  EXPECT_EQ(configuration.find(u"key_enumeration"), std::u16string::npos);
  // No vault driver here: the driver client answers an empty list.
  const std::u16string information = take(info);
  EXPECT_NE(information.find(u"<version>1.0.0.0</version>"), std::u16string::npos);
  EXPECT_NE(information.find(u"<keys>\r\n    </keys>"), std::u16string::npos);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(can_unload_(), S_OK);
}

TEST_F(ProviderModule, UserInstanceStartsAndStopsWithCollaboratorsPending) {
  IUnknown* object = provider();
  ASSERT_NE(object, nullptr);
  BSTR config = nullptr, info = nullptr;
  ASSERT_EQ(reinterpret_cast<Start>(slots(object)[3])(object, u"<context/>", &config, &info), S_OK);
  EXPECT_NE(take(config).find(u"key_enumeration"), std::u16string::npos);
  SysFreeString(info);
  for (const char16_t* n :
       {u"<function name=\"simple_notify\"><simple_notify>logon</simple_notify></function>",
        u"<notification type=\"screen_lock\"/>", u"<notification type=\"user_logoff\"/>"})
    EXPECT_EQ(reinterpret_cast<Notify>(slots(object)[5])(object, u"<c/>", n, nullptr), S_OK);
  EXPECT_EQ(object->Release(), 0u);  // the controller ends although every collaborator fails
  EXPECT_EQ(can_unload_(), S_OK);
}

}  // namespace
