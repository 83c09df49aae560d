/*
 * Prepares what the demo needs: the crypto module, random credential settings, a policy file, the
 * platform settings and a user with keys on the server. Each step gives false with a reason at its
 * first failure, and otherwise a line for the story in message. platform.conf, the copy of the
 * answers and the card's certificate path are built from platform::root(), so the root has to be
 * set before those steps. The server side is done by running zph-admin from tools_; provision_card
 * works on user_, which provision must have created there first.
 */
#include "DemoSetup.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "CardSteps.h"
#include "ChildProcess.h"
#include "CryptoModuleInstaller.h"
#include "PolicySource.h"
#include "platform/codepage.h"
#include "platform/identity.h"
#include "platform/registry.h"
#include "platform/settings.h"

namespace zph::host {

namespace {

constexpr char16_t kCryptoFolder[] = u"C:\\Program Files\\Varnok\\Crypto";
constexpr char16_t kSettingsKey[] = u"SOFTWARE\\Varnok\\ZPH\\Settings";

// n random decimal digits; rejection sampling keeps them uniform.
bool random_digits(size_t n, std::u16string& out) {
  out.clear();
  while (out.size() < n) {
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1) return false;
    // 250 is 25 times 10, so each digit has 25 bytes that give it: 137, for one, gives '7'. Bytes
    // from 250 to 255 are drawn again, as they would favour the digits 0 to 5.
    if (byte < 250) out.push_back(static_cast<char16_t>(u'0' + byte % 10));
  }
  return true;
}

// The answers hold the demo user's password: the copy is the owner's alone from the moment
// it exists, whatever the umask, a link planted at its name is not followed, and the bytes
// pass through one buffer that is wiped.
bool copy_owner_only(std::istream& in, const std::string& folder, const std::string& path) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The mode given to open counts only for a file it creates; one that was already there gets its
  // 0600 here, before a byte is written.
  bool written = ::fchmod(fd, 0600) == 0;
  char buffer[4096];
  // The last, short read sets the stream's fail state but its bytes still count: 5000 bytes come
  // as 4096, then 904, then 0, which ends the loop.
  while (written && in.read(buffer, sizeof(buffer)).gcount() > 0) {
    const size_t size = static_cast<size_t>(in.gcount());
    // write may take less than it was given, so done moves on by what it took. An interrupted call
    // is repeated; 0 or another error ends the copy.
    for (size_t done = 0; written && done < size;) {
      const ssize_t n = ::write(fd, buffer + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      written = n > 0;
      if (written) done += static_cast<size_t>(n);
    }
  }
  OPENSSL_cleanse(buffer, sizeof(buffer));
  // The end of the file and a read error both stop the loop; bad() tells them apart.
  written = written && !in.bad();
  // close comes first in the expression, so the descriptor is given back even when writing failed,
  // and a failure of close itself counts too.
  return ::close(fd) == 0 && written;
}

// The size is in bytes and takes in the closing null: seven digits make (7 + 1) * 2 = 16. The
// caller's string is filled with zeros whatever the result, so it is good for one call only.
bool write_text_value(HKEY key, const char16_t* name, std::u16string& value) {
  const LONG result =
      RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
  std::fill(value.begin(), value.end(), u'\0');
  return result == ERROR_SUCCESS;
}

}  // namespace

DemoUser DemoSetup::demo_user() {
  DemoUser user;
  user.sid = "S-1-5-21-3623811015-3361044348-30300820-1013";
  user.domain = "ZPHDEMO";
  user.account = "demo";
  user.id = "demo-user-0001";
  // key_ids and key_names belong together by position; a key without a name is assigned under the
  // name "key".
  user.key_ids = {"{6B29FC40-CA47-1067-B31D-00DD010662DA}",
                  "{0F8FAD5B-D9CB-469F-A165-70867728950E}"};
  user.key_names = {"Demo project files", "Demo personal key"};
  return user;
}

bool DemoSetup::install_crypto_module(std::string& message) {
  try {
    cryptomodule::CryptoModuleInstaller().install_registered(kCryptoFolder, false);
  } catch (const std::exception& e) {
    message = e.what();
    return false;
  }
  message = "in " + platform::utf16_to_utf8(kCryptoFolder) + " (non-FIPS)";
  return true;
}

bool DemoSetup::write_credential_settings(std::string& message) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    message = "the settings key cannot be made";
    return false;
  }
  std::u16string placeholder;
  std::u16string initial;
  // After a failed draw or a failed first value nothing more is written, but the key is closed
  // either way.
  const bool made = random_digits(7, placeholder) && random_digits(5, initial);
  const bool written = made && write_text_value(key, u"PlaceholderPassword", placeholder) &&
                       write_text_value(key, u"InitialPassword", initial);
  RegCloseKey(key);
  message = written ? "PlaceholderPassword and InitialPassword from fresh random digits"
                    : "the credential settings cannot be written";
  return written;
}

bool DemoSetup::write_policies(const DemoPolicy& policy, std::string& message) {
  const std::string path = PolicySource::file_path();
  // The error is not looked at here: a folder that could not be made shows as a file that cannot
  // be opened, and the check after close catches that.
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  std::ofstream file(path, std::ios::trunc);
  // The time-out and invalidate switches follow from their counts: timeout_attempts 5 writes
  // password_timeout true with 5 attempts, and 0 writes false with 0.
  const auto on = [](bool value) { return value ? "true" : "false"; };
  file << "<?xml version=\"1.0\"?>\r\n<policies>\r\n"
       << "  <enable_authentication>true</enable_authentication>\r\n"
       << "  <enable_auth_on_file_access>true</enable_auth_on_file_access>\r\n"
       << "  <enable_windows_screen_lock>true</enable_windows_screen_lock>\r\n"
       << "  <windows_screen_lock_minutes>" << policy.lock_minutes
       << "</windows_screen_lock_minutes>\r\n"
       << "  <password_timeout>" << on(policy.timeout_attempts > 0) << "</password_timeout>\r\n"
       << "  <password_timeout_attempts>" << policy.timeout_attempts
       << "</password_timeout_attempts>\r\n"
       << "  <password_timeout_max>" << policy.timeout_max_minutes << "</password_timeout_max>\r\n"
       << "  <password_invalidate>" << on(policy.invalidate_attempts > 0)
       << "</password_invalidate>\r\n"
       << "  <password_invalidate_attempts>" << policy.invalidate_attempts
       << "</password_invalidate_attempts>\r\n"
       << "  <enable_lock>" << on(policy.enable_lock) << "</enable_lock>\r\n";
  // With sync_minutes 2 all three elements say 2, so the shortest and the longest retry wait are
  // the same; with 0 none of them is written.
  if (policy.sync_minutes > 0)
    file << "  <sync_intervals>" << policy.sync_minutes << "</sync_intervals>\r\n"
         << "  <minimum_server_retry_mins>" << policy.sync_minutes
         << "</minimum_server_retry_mins>\r\n"
         << "  <maximum_server_retry_mins>" << policy.sync_minutes
         << "</maximum_server_retry_mins>\r\n";
  file << "</policies>\r\n";
  // Closed before the check, so that a failure while the last bytes are flushed is seen too.
  file.close();
  if (!file) {
    message = "cannot write " + path;
    return false;
  }
  message = path + " (screen-lock time-out " + std::to_string(policy.lock_minutes) + " min)";
  return true;
}

bool DemoSetup::write_platform_settings(bool terminal, const std::string& answers_file,
                                        std::string& message) {
  const std::string root = platform::root();
  if (!terminal) {
    std::ifstream in(answers_file, std::ios::binary);
    if (!in) {
      message = "cannot read the answers file " + answers_file;
      return false;
    }
    if (!copy_owner_only(in, root + "/dialogs", root + "/dialogs/answers.txt")) {
      message = "cannot copy the answers file into the root";
      return false;
    }
  }
  // Appended, so lines that are already in platform.conf stay.
  std::ofstream conf(root + "/platform.conf", std::ios::app);
  conf << "identity_sid=" << user_.sid << "\n"
       << "user_name=" << user_.account << "\n"
       << "domain_name=" << user_.domain << "\n"
       << "dialogs.frontend=" << (terminal ? "terminal" : "script") << "\n";
  conf.close();
  if (!conf) {
    message = "cannot write " + root + "/platform.conf";
    return false;
  }
  platform::reset_root();  // this process reads the settings afresh
  if (!platform::add_account({platform::utf8_to_utf16(user_.sid),
                              platform::utf8_to_utf16(user_.domain),
                              platform::utf8_to_utf16(user_.account)})) {
    message = "the demo account cannot be recorded";
    return false;
  }
  message = "user " + user_.domain + "\\" + user_.account + " (" + user_.sid + "), dialogs " +
            (terminal ? "on this terminal" : "answered from " + answers_file);
  return true;
}

bool DemoSetup::provision(const DemoUser& user, const std::string& password, std::string& message) {
  const std::string admin = tools_ + "/zph-admin";
  std::string output;
  // The password goes to the child's standard input, which "-" stands for, and so is not in its
  // argument list, where other processes could read it.
  if (ChildProcess::run(admin,
                        {"create-user", "--name", user.domain + "\\" + user.account, "--id",
                         user.id, "--display", "Demo User", "--password-file", "-"},
                        password, output) != 0) {
    message = "zph-admin create-user failed: " + output;
    return false;
  }
  std::string said = output;
  // assign-key refers to the user by id, so this comes after create-user. A failure leaves the
  // user and the keys assigned so far in place; nothing is undone.
  for (size_t i = 0; i < user.key_ids.size(); ++i) {
    if (ChildProcess::run(admin,
                          {"assign-key", "--user", user.id, "--key-id", user.key_ids[i], "--name",
                           i < user.key_names.size() ? user.key_names[i] : "key"},
                          "", output) != 0) {
      message = "zph-admin assign-key failed: " + output;
      return false;
    }
    said += output;
  }
  std::istringstream lines(said);
  message.clear();
  for (std::string line; std::getline(lines, line);)
    message += (message.empty() ? "" : "; ") + line;
  return true;
}

bool DemoSetup::provision_card(const std::string& pin, std::string& message) {
  std::string made;
  // The order matters: the card has to exist before its CA can be trusted and its certificate
  // handed to smartcard-token, and the token has to exist before keys are assigned to it.
  if (!CardSteps::make_card("demo", pin, 3, false, made)) {
    message = "the card cannot be made: " + made;
    return false;
  }
  std::string trusted;
  if (!CardSteps::run("card_trust", "demo", trusted)) {
    message = trusted;
    return false;
  }
  const std::string admin = tools_ + "/zph-admin";
  std::string output;
  if (ChildProcess::run(admin,
                        {"smartcard-token", "--user", user_.id, "--certificate",
                         platform::root() + "/cards/demo.pem"},
                        "", output) != 0) {
    message = "zph-admin smartcard-token failed: " + output;
    return false;
  }
  for (size_t i = 0; i < user_.key_ids.size(); ++i) {
    if (ChildProcess::run(
            admin,
            {"assign-key", "--user", user_.id, "--key-id", user_.key_ids[i], "--name",
             i < user_.key_names.size() ? user_.key_names[i] : "key", "--token", "smartcard"},
            "", output) != 0) {
      message = "zph-admin assign-key --token smartcard failed: " + output;
      return false;
    }
  }
  message = made + ", its CA trusted, a smartcard token sealed to it with " +
            std::to_string(user_.key_ids.size()) + " keys";
  return true;
}

}  // namespace zph::host
