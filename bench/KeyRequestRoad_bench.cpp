// The time from a key request to the user's keys in the vault, with the dialog answered at
// once from a script, each request paired with one OpenSSL PBKDF2-HMAC-SHA-256 of the password
// token's cost (10000 iterations, 32-byte salt, 32-byte key) timed right after it, so that
// both see the same machine load. It prints the cold first request, the median of the warm
// ones and of their PBKDF2 partners, the ratios, and the same with tracing on. The provider is
// driven as the host drives it (libzphauth.so through DllGetClassObject) with zph-vaultd,
// zph-serverd and the crypto module real; the keys are unloaded by a logoff between requests,
// untimed.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CoreOperations.h"
#include "CoreServiceRegistration.h"
#include "DemoWorld.h"
#include "ProviderSession.h"
#include "ServerLinkForwarder.h"
#include "StepPrinter.h"
#include "VaultListing.h"
#include "platform/codepage.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/winuser.h"

namespace {

constexpr char kPassword[] = "Bench-Passw0rd-1";
constexpr int kPbkdf2Iterations = 10000;
constexpr size_t kSaltLength = 32;
constexpr size_t kKeyLength = 32;
constexpr int kDefaultWarmRequests = 15;
constexpr int kTracedRequests = 3;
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
  std::unique_ptr<zph::host::ProviderSession> provider;
  Broadcasts broadcasts;
  std::string failure;

  Road() {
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
    const std::string answers =
        std::string("dialog Authenticate\nint Credential 1\ntext Password ") + kPassword +
        "\ndone 0\nrepeat\nend\n";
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
    provider = std::make_unique<zph::host::ProviderSession>();
    std::string message;
    if (!provider->start(false, message)) failure = "start: " + message;
  }
  ~Road() {
    provider.reset();  // the user instance ends before the daemons
    world.reset();
  }

  // Waits for exactly count keys; false after the limit.
  static bool wait_for(size_t count, std::string& message) {
    const auto deadline = Clock::now() + kLimit;
    std::vector<zph::host::ListedKey> keys;
    while (Clock::now() < deadline) {
      if (!zph::host::VaultListing::read(keys, message)) return false;
      if (keys.size() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    message = "after 30 s the vault holds " + zph::host::VaultListing::describe(keys) +
              ", wanted " + std::to_string(count);
    return false;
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
    provider->get_information(constraints, document);
    if (!wait_for(user.key_ids.size(), message)) {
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

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Requests paired with a PBKDF2 each; false with the road's failure.
bool pairs(Road& road, Pbkdf2& pbkdf2, int count, std::vector<double>& requests,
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
                const std::vector<double>& derivations, const std::vector<double>& fetches) {
  const double request = median(requests);
  const double derivation = median(derivations);
  std::printf(
      "%-22s n=%-3zu request %8.2f ms (min %.2f, max %.2f)   PBKDF2 %6.2f ms   "
      "ratio %7.2f\n",
      what, requests.size(), request, *std::min_element(requests.begin(), requests.end()),
      *std::max_element(requests.begin(), requests.end()), derivation, request / derivation);
  std::printf("%-22s policy fetches per request and logoff: median %.0f (min %.0f, max %.0f)\n", "",
              median(fetches), *std::min_element(fetches.begin(), fetches.end()),
              *std::max_element(fetches.begin(), fetches.end()));
}

int run(int warm_count) {
  std::printf("cores (nproc): %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  std::printf(
      "PBKDF2-HMAC-SHA256: %d iterations, %zu-byte salt, %zu-byte key, each timed right "
      "after its request\n",
      kPbkdf2Iterations, kSaltLength, kKeyLength);
  Road road;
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
  if (!done) {
    std::printf("FAILED: %s\n", road.failure.c_str());
    return 1;
  }
  std::printf("median times; the ratio is request / PBKDF2 of the same pairs\n");
  print_line("cold first request", cold, cold_pbkdf2, cold_fetches);
  print_line("warm requests", warm, warm_pbkdf2, warm_fetches);
  print_line("warm, tracing on", traced, traced_pbkdf2, traced_fetches);
  std::printf("warm request / PBKDF2-HMAC-SHA256 (10000 iterations): %.3f\n",
              median(warm) / median(warm_pbkdf2));
  return 0;
}

}  // namespace

// Optional argument: the number of warm requests (15).
int main(int argc, char** argv) {
  const int warm_count = argc > 1 ? std::atoi(argv[1]) : kDefaultWarmRequests;
  if (warm_count < 1) {
    std::fprintf(stderr, "usage: %s [warm requests, at least 1]\n", argv[0]);
    return 2;
  }
  if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) < 0) {
    std::fprintf(stderr, "COM cannot be initialised\n");
    return 1;
  }
  const int status = run(warm_count);
  CoUninitialize();
  return status;
}
