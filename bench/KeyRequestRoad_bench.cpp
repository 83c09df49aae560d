// The time from a key request to the user's keys in the vault, with the dialog answered at
// once from a script, beside OpenSSL's raw PBKDF2-HMAC-SHA-256 (10000 iterations, the
// password token's cost) in the same run; printed as a ratio. The provider is driven as the
// host drives it (libzphauth.so through DllGetClassObject) with zph-vaultd, zph-serverd and
// the crypto module real; the keys are unloaded by a logoff between requests, untimed.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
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

namespace {

constexpr char kPassword[] = "Bench-Passw0rd-1";
constexpr int kPbkdf2Iterations = 10000;
constexpr auto kLimit = std::chrono::seconds(30);

// The host's side: the core service registered in this process, the world, a user instance.
struct Road {
  zph::host::ServerLinkForwarder forwarder;
  zph::host::CoreOperations operations{forwarder};
  std::unique_ptr<zph::host::CoreServiceRegistration> registration;
  std::unique_ptr<zph::host::DemoWorld> world;
  std::unique_ptr<zph::host::ProviderSession> provider;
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
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    std::vector<zph::host::ListedKey> keys;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!zph::host::VaultListing::read(keys, message)) return false;
      if (keys.size() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    message = "after 30 s the vault holds " + zph::host::VaultListing::describe(keys) +
              ", wanted " + std::to_string(count);
    return false;
  }
};

// Made on first use, ended in main before COM is.
std::unique_ptr<Road> g_road;

Road& road() {
  if (!g_road) g_road = std::make_unique<Road>();
  return *g_road;
}

void BM_KeyRequestToVault(benchmark::State& state) {
  Road& r = road();
  if (!r.failure.empty()) {
    state.SkipWithError(r.failure.c_str());
    return;
  }
  const zph::host::DemoUser& user = r.world->setup().user();
  const std::u16string request = zph::platform::utf8_to_utf16(
      "<constraints><keys><key id=\"" + user.key_ids.front() + "\"/></keys></constraints>");
  std::string document;
  std::string message;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    r.provider->get_information(request, document);
    if (!Road::wait_for(user.key_ids.size(), message)) {
      state.SkipWithError(("the keys never reached the vault: " + message).c_str());
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    r.provider->notify(u"<notification type=\"user_logoff\"/>", document);
    if (!Road::wait_for(0, message)) {
      state.SkipWithError(("the keys stayed after logoff: " + message).c_str());
      break;
    }
  }
}

void BM_RawPbkdf2(benchmark::State& state) {
  std::vector<uint8_t> password;  // UTF-16LE, as the password token derives from it
  for (const char* p = kPassword; *p != 0; ++p) {
    password.push_back(static_cast<uint8_t>(*p));
    password.push_back(0);
  }
  uint8_t salt[32];
  RAND_bytes(salt, sizeof(salt));
  uint8_t key[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                      static_cast<int>(password.size()), salt, sizeof(salt), kPbkdf2Iterations,
                      EVP_sha256(), sizeof(key), key);
    benchmark::DoNotOptimize(key);
  }
}

BENCHMARK(BM_KeyRequestToVault)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPbkdf2)->Unit(benchmark::kMillisecond);

// Prints key request to vault / raw PBKDF2 from this run's real times.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      if (name.rfind("BM_KeyRequestToVault", 0) == 0) road_ = run.GetAdjustedRealTime();
      if (name.rfind("BM_RawPbkdf2", 0) == 0) raw_ = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (road_ > 0 && raw_ > 0)
      std::printf(
          "key request to keys in the vault / raw PBKDF2-HMAC-SHA256 (10000 iterations): "
          "%.3f\n",
          road_ / raw_);
    else
      std::printf("no ratio: the key request did not reach the vault in this build\n");
  }

 private:
  double road_ = 0;
  double raw_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) < 0) {
    std::fprintf(stderr, "COM cannot be initialised\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  g_road.reset();
  CoUninitialize();
  return 0;
}
