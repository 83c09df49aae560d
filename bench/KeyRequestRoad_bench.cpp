// The time from a key request to the user's keys in the vault, with the dialog answered at
// once from a script, each request paired with one OpenSSL PBKDF2-HMAC-SHA-256 of the password
// token's cost (10000 iterations, 32-byte salt, 32-byte key) timed right after it, so that
// both see the same machine load. It prints the cold first request, the median of the warm
// ones and of their PBKDF2 partners, the ratios, and the same with tracing on. The provider is
// driven as the host drives it (libzphauth.so through DllGetClassObject) with zph-vaultd,
// zph-serverd and the crypto module real; the keys are unloaded by a logoff between requests,
// untimed. Then the same request with 1, 10 and 100 keys assigned (after one untimed request
// that takes in the server's change). With --os-token, in a process of its own: the keys on
// an OS token and a Windows logon as the request, beside the token's own crypto. With
// --smartcard, in a process of its own: the keys on a smartcard token, the card a simulator
// in the in-process reader double (this process is the host and shares the platform library
// with the provider), the dialog answered with its PIN, beside the card's own crypto. The
// audit must show each logon by the token timed, so that a figure is never another road's.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AdminStep.h"
#include "AuditLog.h"
#include "CardMaker.h"
#include "CardSimulator.h"
#include "CoreOperations.h"
#include "CoreServiceRegistration.h"
#include "DemoWorld.h"
#include "PolicySource.h"
#include "ProviderSession.h"
#include "ServerLinkForwarder.h"
#include "StepPrinter.h"
#include "VaultListing.h"
#include "platform/codepage.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/scard_double.h"
#include "platform/winscard.h"
#include "platform/winuser.h"

namespace {

constexpr char kPassword[] = "Bench-Passw0rd-1";
constexpr char kDirectoryPassword[] = "Directory#Bench1";
constexpr char kPin[] = "246810";
constexpr char16_t kReader[] = u"Bench Reader 0";
constexpr int kCardBits = 2048;
constexpr int kPbkdf2Iterations = 10000;
constexpr size_t kSaltLength = 32;
constexpr size_t kKeyLength = 32;
constexpr int kDefaultWarmRequests = 15;
constexpr int kTracedRequests = 3;
constexpr int kDefaultKeySetRequests = 5;
constexpr auto kLimit = std::chrono::seconds(30);
// The sink reads the switch again at most every 3 s.
constexpr auto kSwitchReread = std::chrono::milliseconds(3100);

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The provider's change broadcasts, counted. The controller broadcasts after the keys of an
// authentication are in and after a logoff's unload, and a background reload does not, so a
// broadcast after the logoff marks an empty vault that stays empty.
class Broadcasts {
 public:
  Broadcasts() {
    id_ = zph::platform::add_broadcast_observer([this](const zph::platform::PostedMessage&) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
      changed_.notify_all();
    });
  }
  ~Broadcasts() { zph::platform::remove_broadcast_observer(id_); }
  Broadcasts(const Broadcasts&) = delete;
  Broadcasts& operator=(const Broadcasts&) = delete;

  uint64_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  // Waits until more than seen broadcasts came; false after the limit.
  bool wait_past(uint64_t seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kLimit, [&] { return count_ > seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t count_ = 0;
  int id_ = 0;
};

// The host's side: the core service registered in this process, the world, a user instance.
struct Road {
  zph::host::ServerLinkForwarder forwarder;
  zph::host::CoreOperations operations{forwarder};
  std::unique_ptr<zph::host::CoreServiceRegistration> registration;
  std::unique_ptr<zph::host::DemoWorld> world;
  std::unique_ptr<zph::host::ProviderSession> system_provider;
  std::unique_ptr<zph::host::ProviderSession> provider;
  // Requests go as a key request, or as a Windows logon once the keys are on the OS token.
  bool windows_logon = false;
  Broadcasts broadcasts;
  std::string failure;
  // The keys a request loads: the demo user's, until the key set is changed.
  size_t expected_keys = 0;
  // Once a user instance has run, the cache holds the user's records as they were then.
  bool user_instance_ran = false;

  // start: the user instance starts now (the OS token's and the card's roads start it later).
  // credential, secret: how the authentication dialog is answered (1 password, 2 smartcard).
  explicit Road(bool start, int credential = 1, const std::string& secret = kPassword) {
    registration = std::make_unique<zph::host::CoreServiceRegistration>(operations);
    if (registration->result() < 0) {
      failure = "the core service's classes cannot be registered";
      return;
    }
    // The binaries sit in bin/ beside the bench.
    world = std::make_unique<zph::host::DemoWorld>(zph::host::ProviderSession::executable_folder());
    char pattern[] = "/tmp/zph-bench-answers-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) {
      failure = "no answers file";
      return;
    }
    const std::string answers = "dialog Authenticate\nint Credential " +
                                std::to_string(credential) + "\ntext Password " + secret +
                                "\ndone 0\nrepeat\nend\ndialog GetLDAPpassword\ntext Password " +
                                kDirectoryPassword + "\ndone 0\nrepeat\nend\n";
    ssize_t ignored = write(fd, answers.data(), answers.size());
    (void)ignored;
    close(fd);
    zph::host::DemoOptions options;
    options.answers = pattern;
    options.password = kPassword;
    std::ostringstream said;
    zph::host::StepPrinter print(said);
    const bool made = world->make(options, print);
    unlink(pattern);
    if (!made) {
      failure = said.str();
      return;
    }
    expected_keys = world->setup().user().key_ids.size();
    if (!start) return;
    user_instance_ran = true;
    provider = std::make_unique<zph::host::ProviderSession>();
    std::string message;
    if (!provider->start(false, message)) failure = "start: " + message;
  }
  ~Road() {
    provider.reset();  // the user instance ends before the system one and the daemons
    system_provider.reset();
    world.reset();
  }

  // Waits for exactly count keys; false after the limit, saying the most it saw on the way.
  static bool wait_for(size_t count, std::string& message) {
    const auto deadline = Clock::now() + kLimit;
    std::vector<zph::host::ListedKey> keys;
    std::string most;
    size_t most_count = 0;
    while (Clock::now() < deadline) {
      if (!zph::host::VaultListing::read(keys, message)) return false;
      if (keys.size() == count) return true;
      if (keys.size() > most_count) {
        most_count = keys.size();
        most = zph::host::VaultListing::describe(keys);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    message = "after 30 s the vault holds " + zph::host::VaultListing::describe(keys) +
              ", wanted " + std::to_string(count) +
              (most_count > 0 ? "; on the way it held " + most : std::string());
    return false;
  }

  // Audit lines of the event for the token type (1 password, 2 smartcard, 3 OS token).
  static size_t audited(int event, int token_type) {
    const std::string name = "event=" + std::to_string(event) + "\t";
    const std::string type = "\tTokenType=" + std::to_string(token_type);
    size_t found = 0;
    for (const std::string& line : zph::host::AuditLog::lines())
      if (line.compare(0, name.size(), name) == 0 && line.find(type) != std::string::npos) ++found;
    return found;
  }

  // One key request timed to the user's keys in the vault, then the untimed logoff; false
  // with failure set when a step does not come.
  bool request(double& elapsed_ms, unsigned long& fetches) {
    const zph::host::DemoUser& user = world->setup().user();
    const std::u16string constraints = zph::platform::utf8_to_utf16(
        "<constraints><keys><key id=\"" + user.key_ids.front() + "\"/></keys></constraints>");
    std::string document;
    std::string message;
    const uint64_t before = broadcasts.count();
    const unsigned long fetched = operations.policy_fetches();
    const auto started = Clock::now();
    if (windows_logon)
      provider->notify(
          u"<function name=\"simple_notify\"><simple_notify>user_logon"
          u"</simple_notify></function>",
          document);
    else
      provider->get_information(constraints, document);
    if (!wait_for(expected_keys, message)) {
      failure = "the keys never reached the vault: " + message;
      return false;
    }
    elapsed_ms = ms_since(started);
    // The authentication's own broadcast, so that the next one counted is the logoff's.
    if (!broadcasts.wait_past(before)) {
      failure = "no broadcast after the keys were loaded";
      return false;
    }
    const uint64_t loaded = broadcasts.count();
    provider->notify(u"<notification type=\"user_logoff\"/>", document);
    if (!broadcasts.wait_past(loaded)) {
      failure = "no broadcast after the logoff";
      return false;
    }
    if (!wait_for(0, message)) {
      failure = "the keys stayed after logoff: " + message;
      return false;
    }
    fetches = operations.policy_fetches() - fetched;
    return true;
  }

  // The server assigns or revokes keys of the demo user until it holds count; the first key,
  // which the requests name, stays.
  bool set_key_count(size_t count) {
    const zph::host::DemoUser& user = world->setup().user();
    std::string said;
    while (expected_keys > count) {
      const std::string key = expected_keys <= user.key_ids.size() ? user.key_ids[expected_keys - 1]
                                                                   : extra_key(expected_keys - 1);
      if (!zph::host::AdminStep::run("revoke-key --user " + user.id + " --key-id " + key, said)) {
        failure = said;
        return false;
      }
      --expected_keys;
    }
    while (expected_keys < count) {
      const std::string key = expected_keys < user.key_ids.size() ? user.key_ids[expected_keys]
                                                                  : extra_key(expected_keys);
      if (!zph::host::AdminStep::run("assign-key --user " + user.id + " --key-id " + key, said)) {
        failure = said;
        return false;
      }
      ++expected_keys;
    }
    return true;
  }
  static std::string extra_key(size_t index) {
    char text[48];
    std::snprintf(text, sizeof text, "{5E1F0000-0000-4000-8000-%012zu}", index);
    return text;
  }

  // The demo user's keys move to a new OS token, the user gets a directory password, the
  // policy asks for Windows logon and directory authentication under the server's key, and
  // both instances start afresh; from then on a request is a Windows logon.
  // Only in a world where no user instance has run: a Windows logon works from the cached
  // records first and synchronises after, so with the password-era records in the cache the
  // first logon would be a password logon of whatever keys the cache held.
  bool move_to_os_token() {
    const zph::host::DemoUser& user = world->setup().user();
    if (user_instance_ran) {
      failure =
          "the keys move to the OS token only in a world where no user instance has run: its "
          "cache would still hold the password's keys";
      return false;
    }
    std::string said;
    bool done = zph::host::AdminStep::run("os-token --user " + user.id, said);
    for (size_t i = 0; done && i < user.key_ids.size(); ++i)
      done =
          zph::host::AdminStep::run(
              "assign-key --user " + user.id + " --token os --key-id " + user.key_ids[i], said) &&
          zph::host::AdminStep::run("revoke-key --user " + user.id + " --key-id " + user.key_ids[i],
                                    said);
    done = done && zph::host::AdminStep::run("directory-password --user " + user.id +
                                                 " --password-file - | " + kDirectoryPassword,
                                             said);
    std::string server_key;
    done = done && zph::host::AdminStep::run("server-key", server_key);
    if (!done) {
      failure = said + server_key;
      return false;
    }
    // AdminStep's output: "admin server-key: <key>".
    server_key = server_key.substr(server_key.rfind(' ') + 1);
    const std::string path = zph::host::PolicySource::file_path();
    std::ifstream in(path);
    std::string policy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = policy.rfind("</policies>");
    if (end == std::string::npos) {
      failure = "no </policies> in " + path;
      return false;
    }
    policy.insert(end,
                  "  <enable_windows_logon>true</enable_windows_logon>\r\n"
                  "  <enable_AD_authentication_for_OS_token>true"
                  "</enable_AD_authentication_for_OS_token>\r\n"
                  "  <zph_kiv_public_key>" +
                      server_key + "</zph_kiv_public_key>\r\n");
    std::ofstream(path, std::ios::trunc) << policy;
    std::string message;
    system_provider = std::make_unique<zph::host::ProviderSession>();
    if (!system_provider->start(true, message)) {
      failure = "system start: " + message;
      return false;
    }
    user_instance_ran = true;
    provider = std::make_unique<zph::host::ProviderSession>();
    if (!provider->start(false, message)) {
      failure = "start: " + message;
      return false;
    }
    windows_logon = true;
    return true;
  }

  // The demo user's keys move to a smartcard token sealed to the card's certificate (the
  // password's assignments revoked, so that only the card opens them) and the user instance
  // starts. A token sealed at the server needs no trusted root here: the logon compares the
  // card's certificate with the stored one; only a card registering from the client is
  // chained.
  bool move_to_smartcard(const std::string& certificate_pem) {
    const zph::host::DemoUser& user = world->setup().user();
    const std::string folder = world->root() + "/bench-card";
    const std::string certificate = folder + "/card.pem";
    if (mkdir(folder.c_str(), 0700) != 0 || !(std::ofstream(certificate) << certificate_pem)) {
      failure = "the card's certificate cannot be written";
      return false;
    }
    std::string said;
    bool done = zph::host::AdminStep::run(
        "smartcard-token --user " + user.id + " --certificate " + certificate, said);
    for (size_t i = 0; done && i < user.key_ids.size(); ++i)
      done = zph::host::AdminStep::run(
                 "assign-key --user " + user.id + " --token smartcard --key-id " + user.key_ids[i],
                 said) &&
             zph::host::AdminStep::run(
                 "revoke-key --user " + user.id + " --key-id " + user.key_ids[i], said);
    if (!done) {
      failure = said;
      return false;
    }
    user_instance_ran = true;
    provider = std::make_unique<zph::host::ProviderSession>();
    std::string message;
    if (!provider->start(false, message)) {
      failure = "start: " + message;
      return false;
    }
    return true;
  }

  // EnableUserModeTrace in the demo user's profile: 1 on, deleted off.
  bool set_tracing(bool on) {
    const std::u16string path = zph::platform::utf8_to_utf16(world->setup().user().sid) +
                                u"\\Software\\Varnok\\Brenmoor Guard\\Logging";
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_USERS, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
      failure = "the logging key cannot be made";
      return false;
    }
    const DWORD value = 1;
    const LONG result = on ? RegSetValueExW(key, u"EnableUserModeTrace", 0, REG_DWORD,
                                            reinterpret_cast<const BYTE*>(&value), sizeof value)
                           : RegDeleteValueW(key, u"EnableUserModeTrace");
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) failure = "the trace switch cannot be set";
    return result == ERROR_SUCCESS;
  }
};

class Pbkdf2 {
 public:
  Pbkdf2() {
    for (const char* p = kPassword; *p != 0; ++p) {  // UTF-16LE, as the token derives from it
      password_.push_back(static_cast<uint8_t>(*p));
      password_.push_back(0);
    }
    RAND_bytes(salt_, sizeof salt_);
  }
  double time_ms() {
    const auto started = Clock::now();
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password_.data()),
                      static_cast<int>(password_.size()), salt_, sizeof salt_, kPbkdf2Iterations,
                      EVP_sha256(), sizeof key_, key_);
    benchmark::DoNotOptimize(key_);
    return ms_since(started);
  }

 private:
  std::vector<uint8_t> password_;
  uint8_t salt_[kSaltLength];
  uint8_t key_[kKeyLength];
};

// What opening the OS token cannot avoid: the private key out of the data-protection API
// (AES-256-GCM over a 2048-bit key's DER) and one RSA-2048 PKCS #1 v1.5 decryption of a
// 32-byte key, each with OpenSSL directly.
class OsTokenCrypto {
 public:
  OsTokenCrypto() {
    key_.reset(EVP_RSA_gen(2048));
    uint8_t secret[32];
    RAND_bytes(secret, sizeof secret);
    RAND_bytes(aes_key_, sizeof aes_key_);
    RAND_bytes(iv_, sizeof iv_);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(key_.get(), nullptr), &EVP_PKEY_CTX_free);
    size_t length = 0;
    ok_ = key_ != nullptr && ctx != nullptr && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
          EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
          EVP_PKEY_encrypt(ctx.get(), nullptr, &length, secret, sizeof secret) == 1;
    if (ok_) {
      wrapped_.resize(length);
      ok_ = EVP_PKEY_encrypt(ctx.get(), wrapped_.data(), &length, secret, sizeof secret) == 1;
      wrapped_.resize(length);
    }
    // The protected blob: the private key's DER under AES-256-GCM.
    unsigned char* der = nullptr;
    const int der_length = ok_ ? i2d_PrivateKey(key_.get(), &der) : 0;
    ok_ = ok_ && der_length > 0;
    if (ok_) {
      plain_.assign(der, der + der_length);
      sealed_.resize(plain_.size());
      std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> aes(EVP_CIPHER_CTX_new(),
                                                                          &EVP_CIPHER_CTX_free);
      int out = 0;
      ok_ = EVP_EncryptInit_ex(aes.get(), EVP_aes_256_gcm(), nullptr, aes_key_, iv_) == 1 &&
            EVP_EncryptUpdate(aes.get(), sealed_.data(), &out, plain_.data(),
                              static_cast<int>(plain_.size())) == 1 &&
            EVP_EncryptFinal_ex(aes.get(), sealed_.data() + out, &out) == 1 &&
            EVP_CIPHER_CTX_ctrl(aes.get(), EVP_CTRL_GCM_GET_TAG, sizeof tag_, tag_) == 1;
    }
    OPENSSL_clear_free(der, der_length > 0 ? der_length : 0);
    OPENSSL_cleanse(secret, sizeof secret);
  }
  bool ok() const { return ok_; }
  double time_ms() {
    const auto started = Clock::now();
    std::vector<uint8_t> opened(sealed_.size());
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> aes(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    int out = 0;
    bool good = EVP_DecryptInit_ex(aes.get(), EVP_aes_256_gcm(), nullptr, aes_key_, iv_) == 1 &&
                EVP_DecryptUpdate(aes.get(), opened.data(), &out, sealed_.data(),
                                  static_cast<int>(sealed_.size())) == 1 &&
                EVP_CIPHER_CTX_ctrl(aes.get(), EVP_CTRL_GCM_SET_TAG, sizeof tag_, tag_) == 1 &&
                EVP_DecryptFinal_ex(aes.get(), opened.data() + out, &out) == 1;
    const unsigned char* der = opened.data();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        good ? d2i_AutoPrivateKey(nullptr, &der, static_cast<long>(opened.size())) : nullptr,
        &EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr, &EVP_PKEY_CTX_free);
    uint8_t secret[256];
    size_t length = sizeof secret;
    good = ctx != nullptr && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_decrypt(ctx.get(), secret, &length, wrapped_.data(), wrapped_.size()) == 1 &&
           length == 32;
    const double elapsed = ms_since(started);
    OPENSSL_cleanse(secret, sizeof secret);
    OPENSSL_cleanse(opened.data(), opened.size());
    if (!good) ok_ = false;
    return elapsed;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
  std::vector<uint8_t> wrapped_, plain_, sealed_;
  uint8_t aes_key_[32];
  uint8_t iv_[12];
  uint8_t tag_[16];
  bool ok_ = false;
};

// What opening the smartcard token cannot avoid, with OpenSSL directly: the card's RSA
// private-key decryption (PKCS #1 v1.5) of each chunk of the envelope that seals the 32-byte
// intermediate key, and the AES-256-CBC decryption of each key's envelope under that key
// (the crypto module's cipher is CBC with ciphertext stealing: the same block work).
class CardCrypto {
 public:
  // key: the card's private key; keys: how many key envelopes the request opens.
  CardCrypto(EVP_PKEY* key, size_t keys) : key_(key) {
    // The envelope's payload: an 8-byte tag, a 4-byte CRC and the intermediate key, cut into
    // pieces of the key's size less the padding's 11 bytes.
    const size_t chunk = static_cast<size_t>(EVP_PKEY_get_size(key));
    const size_t payload = 12 + kKeyLength;
    const size_t piece = chunk - 11;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    ok_ = ctx != nullptr && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
          EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1;
    for (size_t at = 0; ok_ && at < payload; at += piece) {
      std::vector<uint8_t> plain(std::min(piece, payload - at));
      RAND_bytes(plain.data(), static_cast<int>(plain.size()));
      std::vector<uint8_t> sealed(chunk);
      size_t length = sealed.size();
      ok_ = EVP_PKEY_encrypt(ctx.get(), sealed.data(), &length, plain.data(), plain.size()) == 1;
      chunks_.push_back(std::move(sealed));
    }
    RAND_bytes(aes_key_, sizeof aes_key_);
    RAND_bytes(iv_, sizeof iv_);
    // Each envelope 96 bytes here: a serialised wrapped key (a GUID, a short name, the 32-byte
    // secret) is of that order, and a few blocks more or less change nothing measurable.
    for (size_t i = 0; ok_ && i < keys; ++i) {
      std::vector<uint8_t> plain(96), sealed(96 + 16);
      RAND_bytes(plain.data(), static_cast<int>(plain.size()));
      std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> aes(EVP_CIPHER_CTX_new(),
                                                                          &EVP_CIPHER_CTX_free);
      int out = 0, last = 0;
      ok_ = EVP_EncryptInit_ex(aes.get(), EVP_aes_256_cbc(), nullptr, aes_key_, iv_) == 1 &&
            EVP_EncryptUpdate(aes.get(), sealed.data(), &out, plain.data(),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(aes.get(), sealed.data() + out, &last) == 1;
      sealed.resize(static_cast<size_t>(out + last));
      envelopes_.push_back(std::move(sealed));
    }
  }
  bool ok() const { return ok_; }
  size_t chunks() const { return chunks_.size(); }
  double time_ms() {
    const auto started = Clock::now();
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key_, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    bool good = ctx != nullptr && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1;
    uint8_t plain[1024];
    for (const auto& chunk : chunks_) {
      size_t length = sizeof plain;
      good = good && EVP_PKEY_decrypt(ctx.get(), plain, &length, chunk.data(), chunk.size()) == 1;
    }
    for (const auto& envelope : envelopes_) {
      std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> aes(EVP_CIPHER_CTX_new(),
                                                                          &EVP_CIPHER_CTX_free);
      int out = 0, last = 0;
      good = good &&
             EVP_DecryptInit_ex(aes.get(), EVP_aes_256_cbc(), nullptr, aes_key_, iv_) == 1 &&
             EVP_DecryptUpdate(aes.get(), plain, &out, envelope.data(),
                               static_cast<int>(envelope.size())) == 1 &&
             EVP_DecryptFinal_ex(aes.get(), plain + out, &last) == 1;
    }
    const double elapsed = ms_since(started);
    OPENSSL_cleanse(plain, sizeof plain);
    if (!good) ok_ = false;
    return elapsed;
  }

 private:
  EVP_PKEY* key_;
  std::vector<std::vector<uint8_t>> chunks_, envelopes_;
  uint8_t aes_key_[32];
  uint8_t iv_[16];
  bool ok_ = false;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Requests paired with a PBKDF2 each; false with the road's failure.
template <typename Floor>
bool pairs(Road& road, Floor& pbkdf2, int count, std::vector<double>& requests,
           std::vector<double>& derivations, std::vector<double>& fetches) {
  for (int i = 0; i < count; ++i) {
    double elapsed = 0;
    unsigned long fetched = 0;
    if (!road.request(elapsed, fetched)) return false;
    fetches.push_back(static_cast<double>(fetched));
    requests.push_back(elapsed);
    derivations.push_back(pbkdf2.time_ms());
  }
  return true;
}

void print_line(const char* what, const std::vector<double>& requests,
                const std::vector<double>& derivations, const std::vector<double>& fetches,
                const char* floor = "PBKDF2") {
  const double request = median(requests);
  const double derivation = median(derivations);
  std::printf(
      "%-22s n=%-3zu request %8.2f ms (min %.2f, max %.2f)   %s %6.2f ms   "
      "ratio %7.2f\n",
      what, requests.size(), request, *std::min_element(requests.begin(), requests.end()),
      *std::max_element(requests.begin(), requests.end()), floor, derivation, request / derivation);
  std::printf("%-22s policy fetches per request and logoff: median %.0f (min %.0f, max %.0f)\n", "",
              median(fetches), *std::min_element(fetches.begin(), fetches.end()),
              *std::max_element(fetches.begin(), fetches.end()));
}

int run(int warm_count, int key_set_count) {
  std::printf("cores (nproc): %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  std::printf(
      "PBKDF2-HMAC-SHA256: %d iterations, %zu-byte salt, %zu-byte key, each timed right "
      "after its request\n",
      kPbkdf2Iterations, kSaltLength, kKeyLength);
  Road road(true);
  Pbkdf2 pbkdf2;
  std::vector<double> cold, cold_pbkdf2, warm, warm_pbkdf2, traced, traced_pbkdf2;
  std::vector<double> cold_fetches, warm_fetches, traced_fetches;
  bool done = road.failure.empty() && pairs(road, pbkdf2, 1, cold, cold_pbkdf2, cold_fetches) &&
              pairs(road, pbkdf2, warm_count, warm, warm_pbkdf2, warm_fetches) &&
              road.set_tracing(true);
  if (done) {
    std::this_thread::sleep_for(kSwitchReread);
    done = pairs(road, pbkdf2, kTracedRequests, traced, traced_pbkdf2, traced_fetches) &&
           road.set_tracing(false);
  }
  // The key set's growth: the same request with 1, 10 and 100 keys assigned.
  struct KeySet {
    size_t keys;
    std::vector<double> requests, derivations, fetches;
  };
  std::vector<KeySet> sets{{1, {}, {}, {}}, {10, {}, {}, {}}, {100, {}, {}, {}}};
  for (KeySet& set : sets) {
    if (!done) break;
    std::vector<double> first, first_pbkdf2, first_fetches;
    // The first request after the change is the server's synchronisation; untimed.
    done = road.set_key_count(set.keys) &&
           pairs(road, pbkdf2, 1, first, first_pbkdf2, first_fetches) &&
           pairs(road, pbkdf2, key_set_count, set.requests, set.derivations, set.fetches);
  }
  if (!done) {
    std::printf("FAILED: %s\n", road.failure.c_str());
    return 1;
  }
  std::printf("median times; the ratio is request / PBKDF2 of the same pairs\n");
  print_line("cold first request", cold, cold_pbkdf2, cold_fetches);
  print_line("warm requests", warm, warm_pbkdf2, warm_fetches);
  print_line("warm, tracing on", traced, traced_pbkdf2, traced_fetches);
  for (const KeySet& set : sets) {
    const std::string what = std::to_string(set.keys) + " keys assigned";
    print_line(what.c_str(), set.requests, set.derivations, set.fetches);
  }
  std::printf("warm request / PBKDF2-HMAC-SHA256 (10000 iterations): %.3f\n",
              median(warm) / median(warm_pbkdf2));
  // One line a figure for scripts/bench: name, median ms, floor's name, its median ms, and
  // the count the figure is divided by for a time per unit (0: none).
  std::printf(
      "figure\tkey request, password (demo user, 2 keys)\t%.4f\tPBKDF2-HMAC-SHA256\t%.4f\t0\n",
      median(warm), median(warm_pbkdf2));
  std::printf("figure\tkey request, password, tracing on\t%.4f\tPBKDF2-HMAC-SHA256\t%.4f\t0\n",
              median(traced), median(traced_pbkdf2));
  for (const KeySet& set : sets)
    std::printf("figure\tkey request, %zu assigned keys\t%.4f\tPBKDF2-HMAC-SHA256\t%.4f\t%zu\n",
                set.keys, median(set.requests), median(set.derivations), set.keys);
  return 0;
}

// The OS token: the keys on the token before any instance starts; the first Windows logon
// initialises it (the directory password), untimed; then each Windows logon opens the stored
// token.
int run_os_token(int count) {
  std::printf("cores (nproc): %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  Road road(false);
  OsTokenCrypto os_crypto;
  std::vector<double> first, first_floor, first_fetches, requests, floors, fetches;
  bool done = road.failure.empty() && road.move_to_os_token() &&
              pairs(road, os_crypto, 1, first, first_floor, first_fetches) &&
              pairs(road, os_crypto, count, requests, floors, fetches);
  if (done && !os_crypto.ok()) {
    road.failure = "the OS token's crypto did not run";
    done = false;
  }
  // Every logon by the token: one initialisation, then one OS-token logon each.
  const size_t initialised = Road::audited(20510, 3);
  const size_t logons = Road::audited(20512, 3);
  if (done && (initialised != 1 || logons != static_cast<size_t>(count) + 1)) {
    road.failure = "the audit shows " + std::to_string(initialised) +
                   " OS-token initialisations and " + std::to_string(logons) +
                   " OS-token logons for " + std::to_string(count + 1) + " Windows logons";
    done = false;
  }
  if (!done) {
    std::printf("FAILED: %s\n", road.failure.c_str());
    return 1;
  }
  std::printf("median times; the ratio is logon / the token's crypto of the same pairs\n");
  print_line("OS token, first logon", first, first_floor, first_fetches, "crypto");
  print_line("OS token, Windows logon", requests, floors, fetches, "crypto");
  std::printf("%-22s (the floor: AES-256-GCM open of the private key + RSA-2048 decryption)\n", "");
  std::printf(
      "figure\tkey request, OS token (Windows logon, 2 keys)\t%.4f\tAES-GCM + RSA-2048 "
      "decryption\t%.4f\t0\n",
      median(requests), median(floors));
  return 0;
}

// The smartcard: a card simulator in the in-process reader double, installed before the user
// instance starts (this process is the host, and the provider shares its platform library);
// the dialog answered with the card and its PIN. The first request is untimed.
int run_smartcard(int count) {
  std::printf("cores (nproc): %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  namespace sd = zph::platform::scard_double;
  zph::cards::CardMaker maker(zph::cards::CardGeneration::Newer);
  maker.setPin(kPin, 5);
  zph::cards::CardUser holder;
  holder.commonName = "Demo User";
  holder.bits = kCardBits;
  const zph::cards::CardEntry& entry = maker.addUser(holder);
  zph::cards::CardSimulator card(maker.description());
  sd::install();
  sd::plugReader(kReader);
  sd::insertCard(kReader, card.atr(), SCARD_PROTOCOL_T1, card.handler());
  int status = 1;
  {
    Road road(false, 2, kPin);
    CardCrypto card_crypto(entry.certificate.key.get(), road.expected_keys);
    std::vector<double> first, first_floor, first_fetches, requests, floors, fetches;
    bool done = road.failure.empty() && road.move_to_smartcard(entry.certificate.pem()) &&
                pairs(road, card_crypto, 1, first, first_floor, first_fetches) &&
                pairs(road, card_crypto, count, requests, floors, fetches);
    if (done && !card_crypto.ok()) {
      road.failure = "the card's crypto did not run";
      done = false;
    }
    // Every request by the card, none by a password.
    const size_t by_card = Road::audited(20512, 2);
    if (done && (by_card != static_cast<size_t>(count) + 1 || Road::audited(20512, 1) != 0)) {
      road.failure = "the audit shows " + std::to_string(by_card) + " smartcard and " +
                     std::to_string(Road::audited(20512, 1)) + " password logons for " +
                     std::to_string(count + 1) + " requests";
      done = false;
    }
    if (!done) {
      std::printf("FAILED: %s\n", road.failure.c_str());
    } else {
      std::printf("median times; the ratio is request / the card's crypto of the same pairs\n");
      print_line("smartcard, first", first, first_floor, first_fetches, "crypto");
      print_line("smartcard requests", requests, floors, fetches, "crypto");
      std::printf(
          "%-22s (the floor: %zu RSA-%d decryption(s) of the envelope + %zu AES-256 key unwraps; "
          "card commands so far %d)\n",
          "", card_crypto.chunks(), kCardBits, road.expected_keys, card.events().commands);
      std::printf(
          "figure\tkey request, smartcard (reader double, %zu keys)\t%.4f\tRSA-%d + AES "
          "unwraps\t%.4f\t0\n",
          road.expected_keys, median(requests), kCardBits, median(floors));
      status = 0;
    }
  }
  sd::uninstall();
  return status;
}

}  // namespace

// Optional arguments: the number of warm requests (15) and of requests at each key set (5);
// or --os-token and the number of Windows logons (5); or --smartcard and the number of requests
// (5).
int main(int argc, char** argv) {
  const bool os_token = argc > 1 && std::string(argv[1]) == "--os-token";
  const bool smartcard = argc > 1 && std::string(argv[1]) == "--smartcard";
  const int first = os_token || smartcard ? 2 : 1;
  const int warm_count = argc > first ? std::atoi(argv[first]) : kDefaultWarmRequests;
  const int key_set_count = argc > 2 ? std::atoi(argv[2]) : kDefaultKeySetRequests;
  if (warm_count < 1 || key_set_count < 1) {
    std::fprintf(stderr,
                 "usage: %s [warm requests [requests per key set]] | --os-token [logons] | "
                 "--smartcard [requests], each at least 1\n",
                 argv[0]);
    return 2;
  }
  if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) < 0) {
    std::fprintf(stderr, "COM cannot be initialised\n");
    return 1;
  }
  const int status = os_token    ? run_os_token(warm_count)
                     : smartcard ? run_smartcard(warm_count)
                                 : run(warm_count, key_set_count);
  CoUninitialize();
  return status;
}
