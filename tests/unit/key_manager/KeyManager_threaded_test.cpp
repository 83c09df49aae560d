// Two threads run the key manager's list-unload-reload sequences at once; none may lose the
// keys the other is reloading.
#include <gtest/gtest.h>

#include <thread>

#include "KeyManagerTestSupport.h"
#include "authprovider/KeyManager.h"

namespace zph::keymanager::test {
namespace {

class KeyManagerThreadedTest : public KeyManagerFixture {};

TEST_F(KeyManagerThreadedTest, SequencesOfTwoThreadsDoNotInterleave) {
  const std::string password = makeKeys({{1}, {2}}, k_);
  const std::string smartcard = makeKeys({{3}, {4}}, k_);
  const std::string extra = makeKeys({{5}}, k_);
  ASSERT_TRUE(manager_.loadKeys(k_, password, 1));
  constexpr int kRounds = 25;
  auto run = [&](const std::string& keys, int tokenType, const char16_t* unload) {
    vyr::zph::authprovider::KeyManager manager;
    vyr::zph::base::SecureBuffer k = intermediateKey();
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(manager.loadKeys(k, keys, tokenType));
      EXPECT_TRUE(manager.unloadKey(unload));
    }
    EXPECT_TRUE(manager.loadKeys(k, keys, tokenType));
  };
  std::string g5 = guidText(5);
  std::u16string key5(g5.begin(), g5.end());
  std::thread a(run, std::cref(password), 1, key5.c_str());
  std::thread b(run, std::cref(smartcard), 2, key5.c_str());
  // A third thread keeps loading and unloading a key of its own credential.
  std::thread c([&] {
    vyr::zph::authprovider::KeyManager manager;
    vyr::zph::base::SecureBuffer k = intermediateKey();
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(manager.loadKeys(k, extra, 3));
      EXPECT_TRUE(manager.unloadKey(key5.c_str()));
    }
  });
  a.join();
  b.join();
  c.join();
  std::vector<Listed> keys = vaultKeys();
  std::sort(keys.begin(), keys.end(), [](const Listed& x, const Listed& y) { return x.n < y.n; });
  EXPECT_EQ(keys,
            (std::vector<Listed>{ours(1, u"1"), ours(2, u"1"), ours(3, u"2"), ours(4, u"2")}));
}

}  // namespace
}  // namespace zph::keymanager::test
