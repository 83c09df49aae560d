#include "CryptoModuleInstaller.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace zph::cryptomodule {

namespace fs = std::filesystem;

namespace {

void copy_into_place(const fs::path& from, const fs::path& to) {
  fs::path temporary = to;
  temporary += ".tmp" + std::to_string(::getpid());
  std::error_code ec;
  fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(temporary, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw std::runtime_error("cannot install " + from.string() + " as " + to.string() + ": " +
                             ec.message());
  }
}

}  // namespace

CryptoModuleInstaller::CryptoModuleInstaller()
    : CryptoModuleInstaller(ZPH_BUILT_CRYPTO_MODULE, ZPH_BUILT_CRYPTO_MODULE_FIPS) {}

CryptoModuleInstaller::CryptoModuleInstaller(std::string module_file, std::string fips_module_file)
    : module_file_(std::move(module_file)), fips_module_file_(std::move(fips_module_file)) {}

void CryptoModuleInstaller::install(const std::string& target_dir) const {
  std::error_code ec;
  fs::create_directories(target_dir, ec);
  if (ec) throw std::runtime_error("cannot create " + target_dir + ": " + ec.message());
  copy_into_place(module_file_, fs::path(target_dir) / kModuleFileName);
  copy_into_place(fips_module_file_, fs::path(target_dir) / kFipsModuleFileName);
}

}  // namespace zph::cryptomodule
