// The platform root holds the registry hives (and so the folder the crypto module is loaded
// from), the named objects, the sockets and the keys: a process takes it only when it is its
// own user's real folder that nobody else can enter. One that is not ends the process.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/settings.h"

namespace {

// Another user's uid; the tests run as root, which may give folders away.
constexpr uid_t kOtherUid = 4242;

// A private temporary directory in which each case plants what it names.
class RootChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zph-root-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    temp_ = pattern;
    const char* old = getenv("TMPDIR");
    had_tmpdir_ = old != nullptr;
    if (had_tmpdir_) old_tmpdir_ = old;
    setenv("TMPDIR", temp_.c_str(), 1);
    unsetenv("ZPH_ROOT");
    zph::platform::reset_root();
  }
  void TearDown() override {
    if (had_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    unsetenv("ZPH_ROOT");
    zph::platform::reset_root();
    std::error_code ignored;
    std::filesystem::remove_all(temp_, ignored);
  }
  std::string default_root() const { return temp_ + "/zph-root-" + std::to_string(geteuid()); }

  std::string temp_;
  bool had_tmpdir_ = false;
  std::string old_tmpdir_;
};

// How a planted folder is wrong.
enum class Plant { kOpenMode, kGroupReadable, kOtherUser, kSymlinkToOwn, kPlainFile };

struct RefusedCase {
  const char* name;
  Plant plant;
  const char* says;  // what the message names as wrong
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// Makes path as the case says; false when the machine cannot (no root rights to give away).
bool plant(const std::string& path, Plant how, const std::string& temp) {
  switch (how) {
    case Plant::kOpenMode:
      return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), 0777) == 0;
    case Plant::kGroupReadable:
      return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), 0750) == 0;
    case Plant::kOtherUser:
      return mkdir(path.c_str(), 0700) == 0 && chown(path.c_str(), kOtherUid, kOtherUid) == 0;
    case Plant::kSymlinkToOwn: {
      // Even a link to a good folder: whoever made the link chooses where it points.
      const std::string target = temp + "/elsewhere";
      return mkdir(target.c_str(), 0700) == 0 && symlink(target.c_str(), path.c_str()) == 0;
    }
    case Plant::kPlainFile: {
      FILE* f = fopen(path.c_str(), "w");
      return f != nullptr && fclose(f) == 0;
    }
  }
  return false;
}

class RefusedRoot : public RootChecks, public ::testing::WithParamInterface<RefusedCase> {
 protected:
  void expect_refused(const std::string& path) {
    const RefusedCase& c = GetParam();
    if (c.plant == Plant::kOtherUser && geteuid() != 0) GTEST_SKIP() << "needs root to chown";
    ASSERT_TRUE(plant(path, c.plant, temp_));
    const std::string pattern = "platform root " + path + ".*" + c.says;
    EXPECT_EXIT(
        {
          zph::platform::reset_root();
          zph::platform::root();
        },
        ::testing::ExitedWithCode(EX_NOPERM), pattern);
  }
};

TEST_P(RefusedRoot, AtTheDefaultPlace) { expect_refused(default_root()); }

TEST_P(RefusedRoot, NamedByZphRoot) {
  const std::string path = temp_ + "/given";
  setenv("ZPH_ROOT", path.c_str(), 1);
  expect_refused(path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRoot,
    ::testing::Values(RefusedCase{"OpenToEveryone", Plant::kOpenMode, "mode 0777"},
                      RefusedCase{"GroupReadable", Plant::kGroupReadable, "mode 0750"},
                      RefusedCase{"AnotherUsers", Plant::kOtherUser, "belongs to uid 4242"},
                      RefusedCase{"Symlink", Plant::kSymlinkToOwn, "symbolic link"},
                      RefusedCase{"NotAFolder", Plant::kPlainFile, "not a folder"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// The same check run as another user: what root made is not that user's root.
TEST_F(RootChecks, AnotherUserRefusesTheRootThisUserMade) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change uid";
  ASSERT_EQ(chmod(temp_.c_str(), 0755), 0);  // the other user must see into the folder
  ASSERT_EQ(mkdir((temp_ + "/zph-root-" + std::to_string(kOtherUid)).c_str(), 0700), 0);
  EXPECT_EXIT(
      {
        if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) _exit(1);
        zph::platform::reset_root();
        zph::platform::root();
      },
      ::testing::ExitedWithCode(EX_NOPERM), "belongs to uid 0, not to this user \\(uid 4242\\)");
}

TEST_F(RootChecks, AMissingDefaultRootIsMadeOwnerOnly) {
  const mode_t old_mask = umask(0);  // the folder's mode must not depend on the caller's umask
  const std::string made = zph::platform::root();
  umask(old_mask);
  EXPECT_EQ(made, default_root());
  struct stat st {};
  ASSERT_EQ(lstat(made.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(RootChecks, AnOwnerOnlyRootIsTakenAgain) {
  for (const bool given : {false, true}) {
    SCOPED_TRACE(given);
    const std::string path = given ? temp_ + "/a/b/given" : default_root();
    if (given) setenv("ZPH_ROOT", (path + "//").c_str(), 1);
    zph::platform::reset_root();
    EXPECT_EQ(zph::platform::root(), path) << "made";
    zph::platform::reset_root();
    EXPECT_EQ(zph::platform::root(), path) << "found";
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

}  // namespace
