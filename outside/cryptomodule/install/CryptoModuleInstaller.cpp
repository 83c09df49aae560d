#include "CryptoModuleInstaller.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/paths.h"
#include "platform/registry.h"

namespace zph::cryptomodule {

namespace fs = std::filesystem;

namespace {

// The module is loaded only from folders and files that nobody but their owner may write,
// so the modes are set here rather than left to the caller's umask.
constexpr fs::perms kInstalledMode = fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec;

// Like create_directories, but each folder it makes gets kInstalledMode.
void make_folders(const fs::path& folder, std::error_code& ec) {
  ec.clear();
  if (folder.empty() || fs::is_directory(folder, ec)) return;
  make_folders(folder.parent_path(), ec);
  if (ec) return;
  if (fs::create_directory(folder, ec)) fs::permissions(folder, kInstalledMode, ec);
}

void copy_into_place(const fs::path& from, const fs::path& to) {
  fs::path temporary = to;
  temporary += ".tmp" + std::to_string(::getpid());
  std::error_code ec;
  fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(temporary, kInstalledMode, ec);
  if (!ec) fs::rename(temporary, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw std::runtime_error("cannot install " + from.string() + " as " + to.string() + ": " +
                             ec.message());
  }
}

constexpr const char16_t* kModuleKey = u"SOFTWARE\\Varnok\\Brenmoor Folder Guard";

class ModuleKey {
 public:
  ModuleKey() {
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kModuleKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key_, nullptr);
    if (rc != ERROR_SUCCESS)
      throw std::runtime_error("cannot create the crypto module's registry key: " +
                               std::to_string(rc));
  }
  ModuleKey(const ModuleKey&) = delete;
  ModuleKey& operator=(const ModuleKey&) = delete;
  ~ModuleKey() { RegCloseKey(key_); }

  void set(const char16_t* name, DWORD type, const void* data, size_t size) {
    LONG rc = RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data),
                             static_cast<DWORD>(size));
    if (rc != ERROR_SUCCESS)
      throw std::runtime_error("cannot write a crypto module registry value: " +
                               std::to_string(rc));
  }
  void set_text(const char16_t* name, const std::u16string& text) {
    set(name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  }
  void remove(const char16_t* name) {
    LONG rc = RegDeleteValueW(key_, name);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
      throw std::runtime_error("cannot remove a crypto module registry value: " +
                               std::to_string(rc));
  }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

CryptoModuleInstaller::CryptoModuleInstaller()
    : CryptoModuleInstaller(ZPH_BUILT_CRYPTO_MODULE, ZPH_BUILT_CRYPTO_MODULE_FIPS) {}

CryptoModuleInstaller::CryptoModuleInstaller(std::string module_file, std::string fips_module_file)
    : module_file_(std::move(module_file)), fips_module_file_(std::move(fips_module_file)) {}

void CryptoModuleInstaller::install(const std::string& target_dir) const {
  std::error_code ec;
  make_folders(target_dir, ec);
  if (ec) throw std::runtime_error("cannot create " + target_dir + ": " + ec.message());
  copy_into_place(module_file_, fs::path(target_dir) / kModuleFileName);
  copy_into_place(fips_module_file_, fs::path(target_dir) / kFipsModuleFileName);
}

void CryptoModuleInstaller::install_registered(const std::u16string& windows_dir, bool fips) const {
  DWORD error = 0;
  std::string target = zph::platform::map_path(windows_dir, &error);
  if (target.empty())
    throw std::runtime_error("cannot map the install folder: error " + std::to_string(error));
  install(target);
  write_install_dir(windows_dir);
  write_fips_mode(fips ? 1u : 0u);
}

void CryptoModuleInstaller::write_install_dir(const std::u16string& windows_dir) {
  ModuleKey().set_text(u"InstallDir", windows_dir);
}

void CryptoModuleInstaller::write_fips_mode(uint32_t value) {
  DWORD dword = value;
  ModuleKey().set(u"FipsMode", REG_DWORD, &dword, sizeof(dword));
}

void CryptoModuleInstaller::write_fips_mode(const std::u16string& text) {
  ModuleKey().set_text(u"FipsMode", text);
}

void CryptoModuleInstaller::remove_fips_mode() { ModuleKey().remove(u"FipsMode"); }

}  // namespace zph::cryptomodule
