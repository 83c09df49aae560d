// Puts the crypto module's two files where a host expects them.
#pragma once

#include <cstdint>
#include <string>

namespace zph::cryptomodule {

class CryptoModuleInstaller {
 public:
  // The files as this build made them.
  CryptoModuleInstaller();
  CryptoModuleInstaller(std::string module_file, std::string fips_module_file);

  // Copies "vyrcc64.dll" and "vyrccf64.dll" into target_dir, made when missing. Each file
  // is written beside its place and renamed into it, so a process loading the module never
  // sees half a file. Throws std::runtime_error naming the file that failed.
  void install(const std::string& target_dir) const;

  // Installs into a Windows-form folder under the root ("C:\\Program Files\\...") and records
  // it where the system looks for the module: HKLM "SOFTWARE\\Varnok\\Brenmoor Folder Guard",
  // "InstallDir" (REG_SZ, the folder) and "FipsMode" (REG_DWORD 1 or 0).
  void install_registered(const std::u16string& windows_dir, bool fips) const;

  // The registry values alone, for tests of the lookup.
  static void write_install_dir(const std::u16string& windows_dir);
  static void write_fips_mode(uint32_t value);
  static void write_fips_mode(const std::u16string& text);
  static void remove_fips_mode();

  static constexpr const char* kModuleFileName = "vyrcc64.dll";
  static constexpr const char* kFipsModuleFileName = "vyrccf64.dll";

 private:
  std::string module_file_;
  std::string fips_module_file_;
};

}  // namespace zph::cryptomodule
