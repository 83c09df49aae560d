#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fresh_root.h"
#include "platform/codepage.h"
#include "platform/registry.h"

namespace {

class Registry : public FreshRoot {
 protected:
  HKEY create(HKEY parent, const WCHAR* path, DWORD* disposition = nullptr) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(parent, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, disposition), ERROR_SUCCESS);
    return key;
  }
  static LONG set_dword(HKEY key, const WCHAR* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  }
  static LONG set_text(HKEY key, const WCHAR* name, const std::u16string& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
  }
};

TEST_F(Registry, KeysAndValuesMatchIgnoringCaseAndKeepTheirSpelling) {
  DWORD disposition = 0;
  HKEY key = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Varnok\\Brenmoor Folder Guard", &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(set_text(key, u"InstallDir", u"C:\\Program Files\\Varnok"), ERROR_SUCCESS);
  RegCloseKey(key);
  create(HKEY_LOCAL_MACHINE, u"software\\VARNOK\\brenmoor folder guard\\", &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

  HKEY opened = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\varnok\\BRENMOOR FOLDER GUARD", 0,
                          KEY_READ | KEY_WOW64_64KEY, &opened),
            ERROR_SUCCESS);
  WCHAR text[64];
  DWORD type = 0, size = sizeof text;
  ASSERT_EQ(RegQueryValueExW(opened, u"installdir", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(std::u16string(text), u"C:\\Program Files\\Varnok");
  // Opened for reading only.
  EXPECT_EQ(set_dword(opened, u"FipsMode", 1), ERROR_ACCESS_DENIED);
  RegCloseKey(opened);
  HKEY varnok = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Varnok", 0, KEY_READ, &varnok), ERROR_SUCCESS);
  WCHAR name[64];
  ASSERT_EQ(RegEnumKeyW(varnok, 0, name, 64), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Brenmoor Folder Guard");
  RegCloseKey(varnok);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Absent", 0, KEY_READ, &opened), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\SOFTWARE", 0, KEY_READ, &opened), ERROR_BAD_PATHNAME);
}

TEST_F(Registry, TypedValuesAnswerTypeAndSizeFirstAndShortBuffers) {
  HKEY key = create(HKEY_CURRENT_USER, u"Software\\Varnok\\Brenmoor Guard\\Logging");
  ASSERT_EQ(set_dword(key, u"EnableUserModeTrace", 1), ERROR_SUCCESS);
  const BYTE blob[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(RegSetValueExW(key, u"Blob", 0, REG_BINARY, blob, sizeof blob), ERROR_SUCCESS);

  struct Case {
    const WCHAR* name;
    DWORD type;
    DWORD size;
  } cases[] = {{u"EnableUserModeTrace", REG_DWORD, 4}, {u"Blob", REG_BINARY, 8}};
  for (const Case& c : cases) {
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.size);
    BYTE small[2];
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, c.size);
  }
  DWORD value = 0, size = sizeof value;
  ASSERT_EQ(RegQueryValueExW(key, u"ENABLEUSERMODETRACE", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(RegQueryValueExW(key, u"Absent", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // Overwriting changes the type.
  ASSERT_EQ(set_text(key, u"EnableUserModeTrace", u"1"), ERROR_SUCCESS);
  DWORD type = 0;
  RegQueryValueExW(key, u"EnableUserModeTrace", nullptr, &type, nullptr, &size);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  ASSERT_EQ(RegDeleteValueW(key, u"blob"), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(key, u"Blob", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

TEST_F(Registry, SubkeysAndLoadedUsersEnumerateInSortedOrder) {
  for (const WCHAR* name : {u"zeta", u"Alpha", u"mu", u"BETA"}) RegCloseKey(create(HKEY_LOCAL_MACHINE, (std::u16string(u"SOFTWARE\\List\\") + name).c_str()));
  HKEY list = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\List", 0, KEY_READ, &list), ERROR_SUCCESS);
  std::vector<std::u16string> seen;
  WCHAR name[256];
  for (DWORD i = 0; RegEnumKeyW(list, i, name, 256) == ERROR_SUCCESS; ++i) seen.emplace_back(name);
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"Alpha", u"BETA", u"mu", u"zeta"}));
  EXPECT_EQ(RegEnumKeyW(list, 0, name, 5), ERROR_MORE_DATA);
  EXPECT_EQ(RegEnumKeyW(list, 4, name, 256), ERROR_NO_MORE_ITEMS);
  RegCloseKey(list);

  for (const WCHAR* sid : {u"S-1-5-21-9-9-9-1002", u"S-1-5-18", u"S-1-5-21-9-9-9-1001"})
    RegCloseKey(create(HKEY_USERS, (std::u16string(sid) + u"\\Software\\Varnok").c_str()));
  seen.clear();
  for (DWORD i = 0; RegEnumKeyW(HKEY_USERS, i, name, 256) == ERROR_SUCCESS; ++i) seen.emplace_back(name);
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"S-1-5-18", u"S-1-5-21-9-9-9-1001", u"S-1-5-21-9-9-9-1002"}));
  DWORD count = 0, longest = 0;
  ASSERT_EQ(RegQueryInfoKeyW(HKEY_USERS, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(longest, 19u);
  // A hive name that would leave the registry folder names no hive.
  HKEY bad = nullptr;
  EXPECT_NE(RegCreateKeyExW(HKEY_USERS, u"..\\x", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &bad, nullptr), ERROR_SUCCESS);
}

TEST_F(Registry, CurrentUserIsTheProcessUsersHive) {
  zph::platform::set_setting("identity_sid", "S-1-5-21-7-7-7-1001");
  HKEY key = create(HKEY_CURRENT_USER, u"Software\\Pellow International\\General\\Language");
  ASSERT_EQ(set_dword(key, u"PreferredLanguage", 0x0407), ERROR_SUCCESS);
  RegCloseKey(key);
  HKEY same = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"s-1-5-21-7-7-7-1001\\Software\\Pellow International\\General\\Language", 0,
                          KEY_READ, &same),
            ERROR_SUCCESS);
  DWORD value = 0, size = sizeof value;
  EXPECT_EQ(RegQueryValueExW(same, u"PreferredLanguage", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 0x0407u);
  RegCloseKey(same);
}

TEST_F(Registry, DeletingKeysAndAKeyDeletedWhileOpen) {
  HKEY key = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Gone\\Child");
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Gone"), ERROR_ACCESS_DENIED);
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Gone"), ERROR_SUCCESS);
  EXPECT_EQ(set_dword(key, u"x", 1), ERROR_KEY_DELETED);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, TwoProcessesWritingOneHiveLoseNothing) {
  RegCloseKey(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared"));
  constexpr int kValues = 40;
  std::vector<pid_t> children;
  for (int writer = 0; writer < 2; ++writer) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      HKEY key = nullptr;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) _exit(2);
      for (int i = 0; i < kValues; ++i) {
        std::string name = "w" + std::to_string(writer) + "_" + std::to_string(i);
        std::u16string wide(name.begin(), name.end());
        if (set_dword(key, wide.c_str(), static_cast<DWORD>(i)) != ERROR_SUCCESS) _exit(3);
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, static_cast<DWORD>(2 * kValues));
  RegCloseKey(key);
}

TEST_F(Registry, ADamagedHiveIsReportedAndNeverOverwritten) {
  RegCloseKey(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\X"));
  std::string hive = root_ + "/registry/HKLM.hive";
  FILE* f = fopen(hive.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("not a hive\n", f);
  fclose(f);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", 0, KEY_READ, &key), ERROR_BADDB);
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Y", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_BADDB);
}

// A hive whose only key chain is `depth` keys named "k" deep, the deepest holding a DWORD 7,
// in the hive file's own text form.
std::string chain_hive_text(int depth) {
  std::string text = "ZPH-HIVE 1\nK \n";
  std::string path;
  for (int level = 1; level <= depth; ++level) {
    path += level == 1 ? "k" : "\\k";
    text += "K " + path + "\n";
  }
  return text + "V Depth 4 07000000\n";
}

std::u16string chain_path(int depth) {
  std::u16string path;
  for (int level = 1; level <= depth; ++level) path += level == 1 ? u"k" : u"\\k";
  return path;
}

class DeepRegistry : public Registry {
 protected:
  void SetUp() override {
    Registry::SetUp();
    // The machine hive's folder.
    RegCloseKey(create(HKEY_LOCAL_MACHINE, u"SOFTWARE"));
    hive_ = root_ + "/registry/HKLM.hive";
  }
  void plant(const std::string& text) const {
    std::ofstream out(hive_, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string hive_text() const {
    std::ifstream in(hive_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string hive_;
};

TEST_F(DeepRegistry, AHiveIsWrittenBackAsItWasRead) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"a key at the depth limit", chain_hive_text(512)},
      {"branches closing at several depths",
       "ZPH-HIVE 1\n"
       "K \n"
       "V Top 4 01000000\n"
       "K a\n"
       "K a\\b\n"
       "V x 3 00ff\n"
       "K a\\b\\c\n"
       "K a\\two%20words\n"
       "K d\n"
       "V % 1 41000000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plant(c.text);
    // A write and its undoing.
    ASSERT_EQ(set_dword(HKEY_LOCAL_MACHINE, u"Probe", 1), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueW(HKEY_LOCAL_MACHINE, u"Probe"), ERROR_SUCCESS);
    EXPECT_TRUE(hive_text() == c.text)
        << "written back as " << hive_text().size() << " bytes, read from " << c.text.size();
  }
}

TEST_F(DeepRegistry, NoKeyIsMadeBelowTheDepthLimit) {
  const std::string text = chain_hive_text(512);
  plant(text);
  HKEY deepest = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, chain_path(512).c_str(), 0, KEY_ALL_ACCESS, &deepest),
            ERROR_SUCCESS);
  DWORD value = 0, size = sizeof value;
  ASSERT_EQ(
      RegQueryValueExW(deepest, u"Depth", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
      ERROR_SUCCESS);
  EXPECT_EQ(value, 7u);

  // Refused from the deepest key and from the top alike; the hive stays readable.
  HKEY deeper = nullptr;
  EXPECT_EQ(
      RegCreateKeyExW(deepest, u"k", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &deeper, nullptr),
      ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, chain_path(513).c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &deeper, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(deeper, nullptr);
  EXPECT_TRUE(hive_text() == text) << "the hive changed";
  RegCloseKey(deepest);
}

// A deeper hive is damaged: every read and write answers ERROR_BADDB and the file stays as it
// is. Each case runs in a child process, as a write of such a hive once overflowed the stack;
// the child's stack is held to 1 MiB so that the overflow needs no gigabytes of hive text.
TEST_F(DeepRegistry, AHiveDeeperThanTheLimitReadsAsDamagedAndIsLeftAsItIs) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"one level too deep", chain_hive_text(513)},
      // One line naming a long path: the reader makes the keys above it itself.
      {"far too deep in one line",
       "ZPH-HIVE 1\nK " + zph::platform::utf16_to_utf8(chain_path(100000)) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plant(c.text);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      struct rlimit stack {};
      stack.rlim_cur = stack.rlim_max = 1 << 20;
      if (setrlimit(RLIMIT_STACK, &stack) != 0) _exit(64);
      int wrong = 0;
      if (set_dword(HKEY_LOCAL_MACHINE, u"Probe", 1) != ERROR_BADDB) wrong |= 1;
      HKEY key = nullptr;
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Y", 0, nullptr, 0, KEY_ALL_ACCESS,
                          nullptr, &key, nullptr) != ERROR_BADDB)
        wrong |= 2;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"k", 0, KEY_READ, &key) != ERROR_BADDB) wrong |= 4;
      _exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "not refused: 1 value written, 2 key created, 4 key opened; 64 no stack limit";
    EXPECT_TRUE(hive_text() == c.text) << "the hive was rewritten";
  }
}

}  // namespace
