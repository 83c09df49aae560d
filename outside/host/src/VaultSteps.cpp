#include "VaultSteps.h"

#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "HostText.h"
#include "VaultControlClient.h"
#include "VaultListing.h"
#include "platform/codepage.h"

namespace zph::host {

namespace {

constexpr int kPollMs = 50;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" into the in-memory layout the vault keeps.
bool parse_guid(const std::string& text, std::array<uint8_t, 16>& guid) {
  unsigned d1 = 0, d2 = 0, d3 = 0, b[8] = {};
  int used = 0;
  if (text.size() != 38 ||
      sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%n", &d1, &d2, &d3, &b[0], &b[1],
             &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &used) != 11 ||
      used != 38)
    return false;
  for (int i = 0; i < 4; ++i) guid[i] = static_cast<uint8_t>(d1 >> (8 * i));
  for (int i = 0; i < 2; ++i) guid[4 + i] = static_cast<uint8_t>(d2 >> (8 * i));
  for (int i = 0; i < 2; ++i) guid[6 + i] = static_cast<uint8_t>(d3 >> (8 * i));
  for (int i = 0; i < 8; ++i) guid[8 + i] = static_cast<uint8_t>(b[i]);
  return true;
}

// A control refused as an unknown request: the daemon was started without its test controls.
std::string control_error(DWORD error) {
  if (error == ERROR_INVALID_FUNCTION)
    return "the vault has no test controls (zph-vaultd was started without --test-controls)";
  return "the vault answered error " + std::to_string(error);
}

}  // namespace

bool VaultSteps::handles(const std::string& command) {
  return command == "vault" || command == "keys_in_vault" || command == "locked_access" ||
         command == "seed_key";
}

bool VaultSteps::run(const std::string& command, const std::string& argument, std::string& output) {
  if (command == "vault") return list(output);
  if (command == "keys_in_vault") return wait_for_count(argument, output);
  if (command == "seed_key") return seed_key(argument, output);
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
  if (!(words >> count_text >> limit_text) || !parse_step_number(count_text, wanted) ||
      !parse_step_number(limit_text, limit_ms)) {
    output = "keys_in_vault: give a key count and a time limit in ms";
    return false;
  }
  // +GUID must be among the keys, -GUID must not.
  std::vector<std::pair<bool, std::string>> conditions;
  for (std::string word; words >> word;) {
    std::array<uint8_t, 16> guid{};
    if (word.size() < 2 || (word[0] != '+' && word[0] != '-') ||
        !parse_guid(word.substr(1), guid)) {
      output = "keys_in_vault: a condition is +GUID or -GUID: " + word;
      return false;
    }
    std::string upper = word.substr(1);
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    conditions.emplace_back(word[0] == '+', upper);
  }
  const auto holds = [&conditions](const std::vector<ListedKey>& keys) {
    for (const auto& [present, guid] : conditions) {
      bool found = false;
      for (const ListedKey& key : keys) found = found || key.guid == guid;
      if (found != present) return false;
    }
    return true;
  };
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::milliseconds(limit_ms);
  std::vector<ListedKey> keys;
  std::string message;
  for (;;) {
    if (!VaultListing::read(keys, message)) {
      output = "keys_in_vault: " + message;
      return false;
    }
    if (keys.size() == wanted && holds(keys)) {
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
           VaultListing::describe(keys) + ", wanted " + std::to_string(wanted) +
           (conditions.empty() ? "" : " and its conditions");
  return false;
}

bool VaultSteps::locked_access(const std::string& argument, std::string& output) {
  unsigned long ms = 0;
  if (!parse_step_number(argument, ms)) {
    output = "locked_access: give a time in ms";
    return false;
  }
  vault::VaultControlClient vault;
  if (!vault.is_open()) {
    output = "locked_access: the vault device cannot be opened";
    return false;
  }
  const DWORD error = vault.set_locked_access(std::nullopt, static_cast<uint32_t>(ms));
  output = error == ERROR_SUCCESS ? "locked_access: " + argument + " ms"
                                  : "locked_access: " + control_error(error);
  return error == ERROR_SUCCESS;
}

bool VaultSteps::seed_key(const std::string& argument, std::string& output) {
  std::istringstream words(argument);
  std::string guid_text;
  std::string sid;
  vault::VaultKey key;
  if (!(words >> guid_text >> sid) || !parse_guid(guid_text, key.guid)) {
    output = "seed_key: give a braced GUID and the owner's SID";
    return false;
  }
  key.algorithm = 1;
  key.provider_id = "ZPH Auth Provider";
  key.name = "seeded";
  key.owner_sid = platform::utf8_to_utf16(sid);
  key.loaded_by_system = true;
  key.secret.resize(32);
  if (RAND_bytes(key.secret.data(), static_cast<int>(key.secret.size())) != 1) {
    output = "seed_key: no random secret";
    return false;
  }
  vault::VaultControlClient vault;
  uint32_t status = 0;
  const DWORD error = vault.is_open() ? vault.seed_key(key, &status) : ERROR_FILE_NOT_FOUND;
  if (error != ERROR_SUCCESS) {
    output = "seed_key: " + control_error(error);
    return false;
  }
  if (status != 0) {
    char text[64];
    snprintf(text, sizeof(text), "status 0x%08X", status);
    output = std::string("seed_key: the vault refused: ") + text;
    return false;
  }
  output = "seed_key: " + guid_text + " for " + sid;
  return true;
}

}  // namespace zph::host
