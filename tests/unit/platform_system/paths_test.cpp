#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include "fresh_root.h"
#include "platform/files.h"
#include "platform/shell.h"
#include "platform/text.h"

namespace {

using zph::platform::map_path;
using zph::platform::unmap_path;

class PathMapping : public FreshRoot {};

TEST_F(PathMapping, MapsDrivesUnderTheRootEitherSeparatorAndCase) {
  struct Case {
    std::u16string windows;
    std::string linux_under_root;
  } cases[] = {
      {u"C:\\ProgramData\\Varnok\\db.db", "/C/ProgramData/Varnok/db.db"},
      {u"c:/ProgramData/x", "/C/ProgramData/x"},
      {u"C:\\a\\\\b\\.\\c\\", "/C/a/b/c"},
      {u"C:\\", "/C"},
      {u"d:\\data", "/D/data"},
      {u"\\\\?\\C:\\long\\form", "/C/long/form"},
  };
  for (const Case& c : cases) {
    DWORD error = 99;
    EXPECT_EQ(map_path(c.windows, &error), root_ + c.linux_under_root);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
  }
}

TEST_F(PathMapping, RefusesWhatItCannotMapWithAReason) {
  struct Case {
    std::u16string windows;
    DWORD error;
  } cases[] = {
      {u"C:\\a\\..\\..\\etc", ERROR_BAD_PATHNAME},
      {u"C:/a/..", ERROR_BAD_PATHNAME},
      {u"\\\\server\\share\\f", ERROR_BAD_NETPATH},
      {u"\\\\.\\VyrQOLMV", ERROR_INVALID_NAME},
      {u"C:\\a:stream", ERROR_INVALID_NAME},
      {u"C:\\what?", ERROR_INVALID_NAME},
      {u"", ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    DWORD error = 0;
    EXPECT_EQ(map_path(c.windows, &error), "") << std::string(c.windows.begin(), c.windows.end());
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(PathMapping, UsesTheSpellingOnDiskForANameThatDiffersInCase) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\ProgramData", nullptr));
  EXPECT_EQ(map_path(u"c:\\PROGRAMDATA\\new"), root_ + "/C/ProgramData/new");
}

TEST_F(PathMapping, RoundTripsBothWaysIncludingPathsOutsideTheRoot) {
  EXPECT_EQ(unmap_path(root_ + "/C/ProgramData/x.db"), u"C:\\ProgramData\\x.db");
  EXPECT_EQ(unmap_path(root_ + "/C"), u"C:\\");
  EXPECT_EQ(unmap_path("/usr/lib/libx.so"), u"Z:\\usr\\lib\\libx.so");
  EXPECT_EQ(map_path(u"Z:\\usr\\lib\\libx.so"), "/usr/lib/libx.so");
  // A folder of the root that is no drive shows through the pseudo drive and maps back.
  std::u16string registry = unmap_path(root_ + "/registry");
  EXPECT_EQ(registry.substr(0, 3), u"Z:\\");
  EXPECT_EQ(map_path(registry), root_ + "/registry");
}

TEST_F(PathMapping, FullPathResolvesTextAndAnswersSizes) {
  WCHAR buffer[64];
  WCHAR* part = nullptr;
  DWORD n = GetFullPathNameW(u"C:/a/b/../c/./f.txt", 64, buffer, &part);
  EXPECT_EQ(std::u16string(buffer), u"C:\\a\\c\\f.txt");
  EXPECT_EQ(n, 12u);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(std::u16string(part), u"f.txt");
  // Too small: the size needed, terminator included.
  EXPECT_EQ(GetFullPathNameW(u"C:\\a\\c\\f.txt", 5, buffer, nullptr), 13u);
  // Relative paths are taken against the working directory.
  ASSERT_EQ(chdir(root_.c_str()), 0);
  mkdir((root_ + "/C").c_str(), 0700);
  ASSERT_EQ(chdir((root_ + "/C").c_str()), 0);
  GetFullPathNameW(u"rel\\x", 64, buffer, nullptr);
  EXPECT_EQ(std::u16string(buffer), u"C:\\rel\\x");
  ASSERT_EQ(chdir("/"), 0);
}

TEST(PathText, RootsAsTheShellKnowsThem) {
  struct Case {
    const WCHAR* path;
    BOOL root;
    const WCHAR* stripped;  // null: nothing left
  } cases[] = {
      {u"\\", TRUE, u"\\"},
      {u"C:\\", TRUE, u"C:\\"},
      {u"C:\\dir\\file.txt", FALSE, u"C:\\"},
      {u"\\\\server\\share", TRUE, u"\\\\server\\share"},
      {u"\\\\server\\share\\dir\\f", FALSE, u"\\\\server\\share"},
      {u"\\\\server\\", FALSE, u"\\\\server"},
      {u"..\\x", FALSE, nullptr},
      {u"\\dir\\f", FALSE, u"\\"},
      {u"", FALSE, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathIsRootW(c.path), c.root) << std::string(c.path, c.path + wcslen(c.path));
    WCHAR text[64];
    std::u16string(c.path).copy(text, wcslen(c.path));
    text[wcslen(c.path)] = 0;
    EXPECT_EQ(PathStripToRootW(text), c.stripped != nullptr ? TRUE : FALSE);
    EXPECT_EQ(std::u16string(text), c.stripped != nullptr ? c.stripped : u"");
  }
}

class SpecialFolders : public FreshRoot {};

TEST_F(SpecialFolders, CommonAppDataAndTempExistAndTempFollowsTheIdentity) {
  zph::platform::set_setting("identity_sid", "S-1-5-21-1-2-3-1001");
  WCHAR path[MAX_PATH];
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_COMMON_APPDATA, FALSE));
  EXPECT_EQ(std::u16string(path), u"C:\\ProgramData");
  EXPECT_TRUE(PathIsDirectoryW(path));
  EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, path, 0x7777, FALSE));

  zph::platform::set_setting("user_name", "alice");
  WCHAR temp[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, temp);
  EXPECT_EQ(std::u16string(temp), u"C:\\Users\\alice\\AppData\\Local\\Temp\\");
  EXPECT_EQ(n, wcslen(temp));
  EXPECT_TRUE(PathIsDirectoryW(temp));
  EXPECT_EQ(GetTempPathW(3, temp), n + 1);
  // A temporary folder removed meanwhile is made again.
  ASSERT_TRUE(RemoveDirectoryW(temp));
  ASSERT_FALSE(PathIsDirectoryW(temp));
  EXPECT_EQ(GetTempPathW(MAX_PATH, temp), n);
  EXPECT_TRUE(PathIsDirectoryW(temp));
  zph::platform::set_setting("user_name", "bob");
  GetTempPathW(MAX_PATH, temp);
  EXPECT_EQ(std::u16string(temp), u"C:\\Users\\bob\\AppData\\Local\\Temp\\");
  // A name that cannot be a folder name uses the SID.
  zph::platform::set_setting("user_name", "..");
  GetTempPathW(MAX_PATH, temp);
  EXPECT_EQ(std::u16string(temp), u"C:\\Users\\S-1-5-21-1-2-3-1001\\AppData\\Local\\Temp\\");
}

}  // namespace
