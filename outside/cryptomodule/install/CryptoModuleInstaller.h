// Puts the crypto module's two files where a host expects them.
#pragma once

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

  static constexpr const char* kModuleFileName = "vyrcc64.dll";
  static constexpr const char* kFipsModuleFileName = "vyrccf64.dll";

 private:
  std::string module_file_;
  std::string fips_module_file_;
};

}  // namespace zph::cryptomodule
