#include "VaultSteps.h"

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "VaultControlClient.h"
#include "VaultListing.h"

namespace zph::host {

namespace {

constexpr int kPollMs = 50;

bool parse_count(const std::string& text, unsigned long& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9)
    return false;
  value = std::stoul(text);
  return true;
}

}  // namespace

bool VaultSteps::handles(const std::string& command) {
  return command == "vault" || command == "keys_in_vault" || command == "locked_access";
}

bool VaultSteps::run(const std::string& command, const std::string& argument, std::string& output) {
  if (command == "vault") return list(output);
  if (command == "keys_in_vault") return wait_for_count(argument, output);
  return locked_access(argument, output);
}

bool VaultSteps::list(std::string& output) {
  std::vector<ListedKey> keys;
  std::string message;
  if (!VaultListing::read(keys, message)) {
    output = "vault: " + message;
    return false;
  }
  output = "vault: " + VaultListing::describe(keys);
  return true;
}

bool VaultSteps::wait_for_count(const std::string& argument, std::string& output) {
  std::istringstream words(argument);
  std::string count_text;
  std::string limit_text;
  unsigned long wanted = 0;
  unsigned long limit_ms = 0;
  if (!(words >> count_text >> limit_text) || !parse_count(count_text, wanted) ||
      !parse_count(limit_text, limit_ms)) {
    output = "keys_in_vault: give a key count and a time limit in ms";
    return false;
  }
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::milliseconds(limit_ms);
  std::vector<ListedKey> keys;
  std::string message;
  for (;;) {
    if (!VaultListing::read(keys, message)) {
      output = "keys_in_vault: " + message;
      return false;
    }
    if (keys.size() == wanted) {
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
      output = "keys_in_vault: " + VaultListing::describe(keys) + " (after " +
               std::to_string(took) + " ms)";
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  output = "keys_in_vault: FAILED: after " + std::to_string(limit_ms) + " ms the vault holds " +
           VaultListing::describe(keys) + ", wanted " + std::to_string(wanted);
  return false;
}

bool VaultSteps::locked_access(const std::string& argument, std::string& output) {
  unsigned long ms = 0;
  if (!parse_count(argument, ms)) {
    output = "locked_access: give a time in ms";
    return false;
  }
  vault::VaultControlClient vault;
  if (!vault.is_open()) {
    output = "locked_access: the vault device cannot be opened";
    return false;
  }
  const DWORD error = vault.set_locked_access(std::nullopt, static_cast<uint32_t>(ms));
  output = error == ERROR_SUCCESS
               ? "locked_access: " + argument + " ms"
               : "locked_access: the vault answered error " + std::to_string(error);
  return error == ERROR_SUCCESS;
}

}  // namespace zph::host
