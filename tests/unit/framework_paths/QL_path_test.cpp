#include "framework/QL_path.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/library.h"
#include "platform/resources.h"
#include "platform/shell.h"
#include "unit/platform_system/fresh_root.h"

namespace {

const WCHAR* const kNull = nullptr;

std::string narrow(const QL_string& s) {
  return s.wstr() == nullptr ? "<null>" : zph::platform::utf16_to_utf8(s.wstr());
}

// Cases name texts in UTF-8; nullptr stands for a null text.
QL_path path_of(const char* text) {
  return text == nullptr ? QL_path(kNull) : QL_path(zph::platform::utf8_to_utf16(text).c_str());
}

void make_file(const WCHAR* path) {
  HANDLE file =
      CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
}

bool is_folder(const WCHAR* path) {
  DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// ---- text operations ------------------------------------------------------------------

TEST(QLPathText, Parent) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\dir\\file", "C:\\dir"},
      {"C:\\dir", "C:\\"},
      {"C:\\", ""},
      {"C:", ""},
      {"file", ""},
      {"a/b\\c/d", "a/b\\c"},
      {"C:/a", "C:\\"},
      {"\\\\server\\share", ""},
      {"\\\\server\\share\\x", "\\\\server\\share"},
      {"dir\\", "dir"},
      {"", ""},
      {nullptr, ""},
  };
  for (auto [text, expected] : cases)
    EXPECT_EQ(narrow(path_of(text).parent()), expected) << narrow(path_of(text));
}

TEST(QLPathText, Join) {
  struct Case {
    const char* text;
    const char* other;
    const char* expected;
  } cases[] = {
      {"C:\\dir\\", "\\file", "C:\\dir\\file"},
      {"C:\\dir", "file", "C:\\dir\\file"},
      {"C:\\dir\\", "file", "C:\\dir\\file"},
      {"C:\\dir", "\\file", "C:\\dir\\file"},
      {"C:\\dir\\", "\\\\file", "C:\\dir\\\\file"},  // only one separator is dropped
      {"", "file", "file"},
      {nullptr, "file", "file"},
      {"C:\\dir", nullptr, "C:\\dir"},
      {nullptr, nullptr, "<null>"},
  };
  for (const Case& c : cases) {
    QL_path joined = path_of(c.text).join(path_of(c.other));
    EXPECT_EQ(narrow(joined), c.expected)
        << narrow(path_of(c.text)) << " + " << narrow(path_of(c.other));
    QL_path in_place = path_of(c.text);
    QL_path copy = in_place.join_in_place(path_of(c.other));
    EXPECT_EQ(narrow(in_place), c.expected);
    EXPECT_EQ(narrow(copy), c.expected);
  }
}

TEST(QLPathText, PlusAppendsWithoutSeparator) {
  EXPECT_EQ(narrow(QL_path(u"C:\\dir") + u"_0407.dll"), "C:\\dir_0407.dll");
  EXPECT_EQ(narrow(QL_path(kNull) + QL_string(u"x")), "x");
}

TEST(QLPathText, FileNameAndBaseName) {
  struct Case {
    const char* text;
    const char* file;
    const char* base;
  } cases[] = {
      {"C:\\dir\\name.ext", "name.ext", "name"},
      {"C:\\dir\\archive.tar.gz", "archive.tar.gz", "archive.tar"},
      {"C:\\dir\\noext", "noext", "noext"},
      {"C:\\dir.d\\noext", "noext", "noext"},
      {"a/b", "a/b", "a/b"},
      {"name.ext", "name.ext", "name"},
      {"C:\\dir\\", "", ""},
      {"C:\\", "", ""},
      {"D:", "", ""},
      {"", "", ""},
      {nullptr, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(narrow(path_of(c.text).file_name()), c.file) << narrow(path_of(c.text));
    EXPECT_EQ(narrow(path_of(c.text).base_name()), c.base) << narrow(path_of(c.text));
  }
}

TEST(QLPathText, IsRoot) {
  const std::pair<const char*, bool> cases[] = {
      {"c:", true},     {"D:\\", true},     {"\\\\server\\share", true},
      {"\\", true},     {"C:\\dir", false}, {"\\\\server\\", false},
      {"C:/", false},   {"1:", false},      {"CC:", false},
      {"..\\x", false}, {"", false},        {nullptr, false},
  };
  for (auto [text, expected] : cases)
    EXPECT_EQ(path_of(text).is_root(), expected) << narrow(path_of(text));
}

TEST(QLPathText, IsLess) {
  const std::pair<const char*, const char*> ordered[] = {
      {"x.jxkey", "x.dat"},
      {"x.JXKEY", "x.dat"},
      {"a\\b", "a.b"},
      {"a\\b", "a b"},
      {"A", "a"},
      {"ab", "abc"},
      {"", "a"},
      {"C:\\d\\name.jxkey", "C:\\d\\name.dat"},
      {"C:\\d\\name", "C:\\d\\name.jxkey"},  // a prefix still comes first
      {"C:\\d\\name.jxkey", "C:\\d\\name.jxkeys"},
      {"a\\z", "aa"},
  };
  for (auto [first, second] : ordered) {
    EXPECT_TRUE(path_of(first).is_less(path_of(second))) << first << " < " << second;
    EXPECT_FALSE(path_of(second).is_less(path_of(first))) << second << " !< " << first;
  }
  for (const char* same : {"a", "x.jxkey", "", "C:\\dir\\"})
    EXPECT_FALSE(path_of(same).is_less(path_of(same))) << same;
  EXPECT_FALSE(QL_path(kNull).is_less(QL_path(u"")));
  EXPECT_TRUE(QL_path(kNull).is_less(QL_path(u"a")));
}

TEST(QLPathText, HasText) {
  EXPECT_FALSE(QL_path(kNull).has_text());
  EXPECT_FALSE(QL_path().has_text());
  EXPECT_TRUE(QL_path(u"a").has_text());
  EXPECT_TRUE(QL_path("ansi").equals(u"ansi"));
}

TEST(QLPathText, PathsKeepTheirOrder) {
  QL_paths paths;
  paths.add(QL_string(u"b"));
  paths.add(QL_string(u"a"));
  paths.add(QL_string(kNull));
  ASSERT_EQ(paths.size(), 3u);
  auto it = paths.begin();
  EXPECT_TRUE(it->equals(u"b"));
  EXPECT_TRUE((++it)->equals(u"a"));
  EXPECT_EQ((++it)->wstr(), nullptr);
}

// ---- the file system ------------------------------------------------------------------

class QLPathFiles : public FreshRoot {};

TEST_F(QLPathFiles, CreateDirectoriesMakesTheMissingParents) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\a", nullptr));
  EXPECT_TRUE(QL_path(u"C:\\a\\b\\c").create_directories());
  EXPECT_TRUE(is_folder(u"C:\\a\\b"));
  EXPECT_TRUE(is_folder(u"C:\\a\\b\\c"));
  EXPECT_TRUE(QL_path(u"C:\\a\\b\\c").create_directories());  // already there
  EXPECT_TRUE(QL_path(u"C:\\").create_directories());
}

TEST_F(QLPathFiles, CreateDirectoriesRefusesFilesAndEmptyPaths) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\a", nullptr));
  make_file(u"C:\\a\\file");
  EXPECT_FALSE(QL_path(u"C:\\a\\file").create_directories());
  EXPECT_FALSE(QL_path(u"C:\\a\\file\\sub").create_directories());
  EXPECT_FALSE(is_folder(u"C:\\a\\file\\sub"));
  EXPECT_FALSE(QL_path(u"").create_directories());
  EXPECT_FALSE(QL_path(kNull).create_directories());
  EXPECT_FALSE(QL_path(u"relative").create_directories());  // no parent to start from
}

TEST_F(QLPathFiles, FolderTest) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\a", nullptr));
  make_file(u"C:\\a\\file");
  const std::pair<const WCHAR*, bool> cases[] = {
      {u"C:\\a", false},      {u"c:\\A", false}, {u"C:\\a\\file", true},
      {u"C:\\missing", true}, {u"Q:", false},    {u"", false},
  };
  for (auto [text, expected] : cases)
    EXPECT_EQ(QL_path(text).is_not_folder(), expected) << narrow(QL_path(text));
}

TEST_F(QLPathFiles, AnswersFollowTheTextAndTheFileSystem) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\a", nullptr));
  QL_path path(u"C:\\a");
  EXPECT_FALSE(path.is_not_folder());
  QL_path copy(path);
  ASSERT_TRUE(RemoveDirectoryW(u"C:\\a"));
  EXPECT_TRUE(path.is_not_folder());
  EXPECT_TRUE(copy.is_not_folder());
  ASSERT_TRUE(CreateDirectoryW(u"C:\\a", nullptr));
  EXPECT_FALSE(path.is_not_folder());

  QL_path root(u"C:\\");
  EXPECT_TRUE(root.is_root());
  EXPECT_FALSE(root.is_not_folder());
  root.append(u"dir");
  EXPECT_FALSE(root.is_root());
  root = u"D:";
  EXPECT_TRUE(root.is_root());
  root.join_in_place(QL_string(u"x"));
  EXPECT_FALSE(root.is_root());
  root.clear();
  EXPECT_FALSE(root.is_root());
}

// The string's own operations change a path's text too: through a QL_string&, or with the
// path as the out argument of tail or substring.
TEST_F(QLPathFiles, AnswersFollowChangesMadeAsAString) {
  struct Case {
    const char* what;
    const WCHAR* before;
    std::function<void(QL_string&)> change;
    const WCHAR* after;
    bool root;
    bool notFolder;
  };
  const Case cases[] = {
      {"assign", u"C:\\", [](QL_string& s) { s.assign(u"C:\\dir"); }, u"C:\\dir", false, true},
      {"assign", u"C:\\dir", [](QL_string& s) { s.assign(u"C:\\"); }, u"C:\\", true, false},
      {"append", u"C:\\", [](QL_string& s) { s.append(u"dir"); }, u"C:\\dir", false, true},
      {"+= text", u"C:", [](QL_string& s) { s += u"\\dir"; }, u"C:\\dir", false, true},
      {"+= string", u"C:\\", [](QL_string& s) { s += QL_string(u"dir"); }, u"C:\\dir", false, true},
      {"= text", u"C:\\dir", [](QL_string& s) { s = u"D:"; }, u"D:", true, false},
      {"= string", u"C:\\dir", [](QL_string& s) { s = QL_string(u"D:\\"); }, u"D:\\", true, false},
      {"= moved", u"C:\\",
       [](QL_string& s) {
         QL_string moved(u"C:\\dir");
         s = std::move(moved);
       },
       u"C:\\dir", false, true},
      {"clear, append", u"C:\\dir",
       [](QL_string& s) {
         s.clear();
         s.append(u"C:\\");
       },
       u"C:\\", true, false},
      // The narrow copy is not the path's text.
      {"set_ansi", u"C:\\", [](QL_string& s) { s.set_ansi("C:\\dir"); }, u"C:\\", true, false},
      {"tail", u"C:\\dir", [](QL_string& s) { ASSERT_TRUE(QL_string(u"..C:\\").tail(s, 2)); },
       u"C:\\", true, false},
      {"substring (adopts)", u"C:\\",
       [](QL_string& s) { ASSERT_TRUE(QL_string(u"C:\\dir").substring(s, 0, 6)); }, u"C:\\dir",
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QL_path path(c.before);
    // Asked before the change, as a caller would have.
    (void)path.is_root();
    (void)path.is_not_folder();
    c.change(path);
    EXPECT_TRUE(path.equals(c.after)) << narrow(path);
    EXPECT_EQ(path.is_root(), c.root) << narrow(path);
    EXPECT_EQ(path.is_not_folder(), c.notFolder) << narrow(path);
  }
}

TEST_F(QLPathFiles, SameLocation) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\dir", nullptr));
  struct Case {
    const WCHAR* a;
    const WCHAR* b;
    bool same;
  } cases[] = {
      {u"C:\\dir", u"c:\\DIR", true},
      {u"C:\\dir\\..\\dir", u"C:\\dir", true},
      {u"C:\\dir\\.\\x", u"C:\\dir\\x", true},  // the same name, even while it does not exist
      {u"C:\\dir", u"D:\\dir", false},
      {u"C:\\dir", u"C:\\other", false},
      {kNull, kNull, true},
      {kNull, u"", false},
      {u"C:\\dir", kNull, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QL_path(c.a).same_location(QL_string(c.b)), c.same)
        << narrow(QL_path(c.a)) << " ~ " << narrow(QL_string(c.b));
}

TEST_F(QLPathFiles, FullAndLongForms) {
  EXPECT_EQ(narrow(QL_path(u"C:\\a\\.\\b\\..\\c").full_path()), "C:\\a\\c");
  EXPECT_EQ(narrow(QL_path(u"C:/a/b").full_path()), "C:\\a\\b");
  EXPECT_EQ(narrow(QL_path(u"").full_path()), "");
  EXPECT_EQ(QL_path(kNull).full_path().wstr(), nullptr);
  ASSERT_TRUE(CreateDirectoryW(u"C:\\a", nullptr));
  EXPECT_EQ(narrow(QL_path(u"C:\\a").long_path()), "C:\\a");
  EXPECT_EQ(narrow(QL_path(u"C:\\missing\\x").long_path()), "C:\\missing\\x");  // a copy
}

TEST_F(QLPathFiles, SpecialFolders) {
  QL_path data(CSIDL_COMMON_APPDATA, true);
  EXPECT_EQ(narrow(data), "C:\\ProgramData");
  EXPECT_TRUE(is_folder(data.wstr()));
  EXPECT_EQ(narrow(QL_path(0x7777, false)), "");
}

TEST_F(QLPathFiles, ModuleFile) {
  QL_path executable(static_cast<HMODULE>(nullptr));
  EXPECT_EQ(narrow(executable.file_name()), "framework_paths_tests");
  EXPECT_TRUE(executable.is_not_folder());
  EXPECT_FALSE(executable.parent().is_not_folder());
  // A handle that names no module gives "".
  EXPECT_EQ(narrow(QL_path(reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x1001)))), "");
}

TEST_F(QLPathFiles, ModuleFileOfADataFile) {
  std::vector<BYTE> image;
  std::string error;
  ASSERT_TRUE(zph::platform::build_resource_image({}, &image, &error)) << error;
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Mod", nullptr));
  HANDLE file = CreateFileW(u"C:\\Mod\\res.dll", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, image.data(), static_cast<DWORD>(image.size()), &written, nullptr));
  CloseHandle(file);

  HMODULE module = LoadLibraryExW(u"c:\\mod\\RES.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << GetLastError();
  EXPECT_EQ(narrow(QL_path(module)), "C:\\Mod\\res.dll");  // as spelled on disk
  EXPECT_EQ(GetProcAddress(module, "DllCanUnloadNow"), nullptr);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_FALSE(FreeLibrary(module));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(narrow(QL_path(module)), "");
}

}  // namespace
