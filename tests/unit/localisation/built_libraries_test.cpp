// The lookup over what the build produces: libzphauth.so with its own string table and the
// resource libraries beside it.
#include <gtest/gtest.h>

#include "ResourceFolder.h"
#include "platform/paths.h"

namespace {

class BuiltLibraries : public ResourceFolder {
 protected:
  void SetUp() override {
    ResourceFolder::SetUp();
    const std::u16string module = zph::platform::unmap_path(ZPH_AUTH_LIBRARY);
    m_module = LoadLibraryExW(module.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(m_module, nullptr) << GetLastError();
    QL_set_module_handle(m_module);
    zph::platform::set_setting("ui_language", "0x0409");
  }
};

TEST_F(BuiltLibraries, EnglishAndGerman) {
  const std::pair<unsigned, const char*> english[] = {
      {1, "ZPH Auth Provider"},
      {100, "Authentication provider"},
      {101, "Your keys have been loaded."},
      {20000, "Contact your help desk to recover access."},
      {90, "<null>"},
  };
  for (auto [id, expected] : english) EXPECT_EQ(load(id), expected) << id;

  set_dword(kForcedKey, u"ForcedLanguage", 0x0407);
  const std::pair<unsigned, const char*> german[] = {
      {1, "ZPH Auth Provider"},  // the module has English only
      {100, "Authentifizierungsanbieter"},
      {101, "Ihre Schl\xC3\xBCssel wurden geladen."},
      {20000, "Wenden Sie sich an Ihren Helpdesk, um den Zugang wiederherzustellen."},
      {90, "<null>"},
  };
  for (auto [id, expected] : german) EXPECT_EQ(load(id), expected) << id;
}

}  // namespace
