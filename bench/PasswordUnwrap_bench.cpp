// One password unwrap at 10000 iterations beside OpenSSL's own PBKDF2-HMAC-SHA-256 over the
// same password and salt, in the same run; the ratio shows what the module and the envelope
// add to the key derivation that dominates an unwrap.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "CryptoModuleInstaller.h"
#include "auth/PasswordEnvelope.h"
#include "auth/TokenPassword.h"
#include "base/SecureBuffer.h"
#include "platform/settings.h"

namespace {

using vyr::zph::auth::TokenParams;
using vyr::zph::auth::TokenPassword;
using vyr::zph::base::SecureBuffer;

// Both benchmarks take the password from here, so they derive from the same input. The terminating
// zero matters: it ends the loop in BM_OpenSslPbkdf2 that turns the units into bytes.
const char16_t kPassword[] = u"correct horse battery staple";

struct Setup {
  std::string root;
  SecureBuffer envelope;
  Setup() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable array,
    // not a pointer to a literal.
    char pattern[] = "/tmp/zph-bench-XXXXXX";
    root = mkdtemp(pattern);
    // The new root is put in the environment and reset_root called before the install and the
    // wrap, so that both happen under this directory.
    setenv("ZPH_ROOT", root.c_str(), 1);
    zph::platform::reset_root();
    zph::cryptomodule::CryptoModuleInstaller().install_registered(
        u"C:\\Program Files\\Varnok\\Crypto", false);
    SecureBuffer data;
    data.resize(32, false);
    TokenPassword(TokenParams()).wrap(kPassword, data, envelope);
  }
  ~Setup() {
    // With an error_code, remove_all reports a failed removal instead of throwing; an exception
    // leaving a destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

Setup& setup() {
  // Built on the first call, which both benchmarks make before their timed loops, so the install
  // and the wrap are never measured.
  static Setup s;
  return s;
}

void BM_PasswordUnwrap(benchmark::State& state) {
  const SecureBuffer& envelope = setup().envelope;
  TokenPassword token{TokenParams()};
  SecureBuffer out;
  for (auto _ : state) {
    token.unwrap(kPassword, envelope, out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_OpenSslPbkdf2(benchmark::State& state) {
  namespace env = vyr::zph::auth::envelope;
  const SecureBuffer& envelope = setup().envelope;
  std::vector<uint8_t> password;
  // OpenSSL takes bytes, so each unit is split with its low byte first: 'c' (0x63) becomes 63 00,
  // and the 28 characters give 56 bytes.
  for (const char16_t* p = kPassword; *p != 0; ++p) {
    password.push_back(static_cast<uint8_t>(*p & 0xFF));
    password.push_back(static_cast<uint8_t>(*p >> 8));
  }
  const uint8_t* salt = envelope.data() + env::kSalt;
  // Salt and iteration count come from the wrapped envelope itself, so the raw derivation repeats
  // the work the envelope asks for.
  const int iterations = static_cast<int>(env::get32(envelope.data(), env::kIterations));
  uint8_t key[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                      static_cast<int>(password.size()), salt, 32, iterations, EVP_sha256(),
                      sizeof(key), key);
    benchmark::DoNotOptimize(key);
  }
}

BENCHMARK(BM_PasswordUnwrap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslPbkdf2)->Unit(benchmark::kMillisecond);

// Prints unwrap / raw PBKDF2 from this run's real times.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      // rfind with position 0 matches only at the start, so a name with a suffix still counts.
      if (name.rfind("BM_PasswordUnwrap", 0) == 0) unwrap_ = run.GetAdjustedRealTime();
      if (name.rfind("BM_OpenSslPbkdf2", 0) == 0) raw_ = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // A benchmark left out by a filter keeps its time at 0; then no ratio is printed and nothing
    // is divided by zero.
    if (unwrap_ > 0 && raw_ > 0)
      std::printf("unwrap / raw PBKDF2-HMAC-SHA256 (10000 iterations): %.3f\n", unwrap_ / raw_);
  }

 private:
  double unwrap_ = 0;
  double raw_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
