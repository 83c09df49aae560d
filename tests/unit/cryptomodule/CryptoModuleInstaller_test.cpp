#include "CryptoModuleInstaller.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "CryptoModuleFixture.h"

namespace zph::cryptomodule::test {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CryptoModuleInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zph-cryptoinstall-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root_;
};

TEST_F(CryptoModuleInstallerTest, InstallsBothFilesUnderTheirNamesAndTheyLoad) {
  const fs::path target = root_ / "C/Program Files/Varnok/Brenmoor Folder Guard";
  CryptoModuleInstaller().install(target.string());

  struct Case {
    const char* name;
    const char* built;
    int fips;
  };
  for (const Case& c : {Case{"vyrcc64.dll", ZPH_TEST_CRYPTO_MODULE, 0},
                        Case{"vyrccf64.dll", ZPH_TEST_CRYPTO_MODULE_FIPS, 1}}) {
    const fs::path installed = target / c.name;
    ASSERT_TRUE(fs::is_regular_file(installed)) << installed;
    EXPECT_EQ(read_file(installed), read_file(c.built)) << c.name;
    LoadedModule module(installed.string());
    ASSERT_TRUE(module.loaded()) << installed;
    ModuleRef<TRVi_interface_factory> factory(module.entry()());
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->fips_mode(), c.fips) << c.name;
  }
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 2);
}

// Modules load only from folders nobody else may write, so what the installer makes must
// not take its modes from a permissive umask.
TEST_F(CryptoModuleInstallerTest, FoldersAndFilesAreWritableByTheOwnerAloneWhateverTheUmask) {
  const fs::path target = root_ / "C/Program Files/Varnok/Crypto";
  const mode_t old_mask = umask(0);
  CryptoModuleInstaller().install(target.string());
  umask(old_mask);
  for (const fs::path& path : {root_ / "C", root_ / "C/Program Files", target,
                               target / "vyrcc64.dll", target / "vyrccf64.dll"}) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << path;
  }
}

TEST_F(CryptoModuleInstallerTest, InstallingAgainReplacesTheFiles) {
  const fs::path target = root_ / "dir";
  fs::create_directories(target);
  std::ofstream(target / "vyrcc64.dll") << "old";
  CryptoModuleInstaller().install(target.string());
  EXPECT_EQ(read_file(target / "vyrcc64.dll"), read_file(ZPH_TEST_CRYPTO_MODULE));
}

TEST_F(CryptoModuleInstallerTest, AMissingSourceFileIsReportedByName) {
  const fs::path missing = root_ / "nowhere.dll";
  CryptoModuleInstaller installer(missing.string(), ZPH_TEST_CRYPTO_MODULE_FIPS);
  try {
    installer.install((root_ / "dir").string());
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("nowhere.dll"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(root_ / "dir" / "vyrcc64.dll"));
}

}  // namespace
}  // namespace zph::cryptomodule::test
