// The client against the host's own core service, in one process, as the provider meets it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "AuditLog.h"
#include "CoreOperations.h"
#include "CoreServiceRegistration.h"
#include "PolicySource.h"
#include "clients/JX_core_com.h"
#include "platform/settings.h"
#include "unit/core_client/CraftedCore.h"

namespace {

using vyr::zph::base::SecureBuffer;

// The data channel as a queue of answers per correlation id that the test fills.
class QueueForwarder final : public zph::host::DcForwarder {
 public:
  int32_t dc_request(const std::u16string& message_id, const std::string& payload,
                     int64_t correlation_id, const std::u16string& protobuf_type,
                     const std::u16string& event_name) override {
    std::lock_guard<std::mutex> hold(mutex_);
    sent.push_back({message_id, payload, correlation_id, protobuf_type, event_name});
    return status;
  }
  int32_t get_dc_response(int64_t serial, std::string& answer) override {
    std::lock_guard<std::mutex> hold(mutex_);
    answer = answers[serial];
    answers.erase(serial);
    return 0;
  }
  struct Sent {
    std::u16string message_id;
    std::string payload;
    int64_t correlation_id;
    std::u16string protobuf_type, event_name;
  };
  std::mutex mutex_;
  std::vector<Sent> sent;
  std::map<int64_t, std::string> answers;
  int32_t status = 0;
};

class JXCoreComHost : public core_test::CoreClientTest {
 protected:
  void SetUp() override {
    CoreClientTest::SetUp();
    operations_ = std::make_unique<zph::host::CoreOperations>(forwarder_);
    registration_ = std::make_unique<zph::host::CoreServiceRegistration>(*operations_);
    ASSERT_EQ(registration_->result(), S_OK);
  }
  void TearDown() override {
    registration_.reset();
    operations_.reset();
    CoreClientTest::TearDown();
  }
  QueueForwarder forwarder_;
  std::unique_ptr<zph::host::CoreOperations> operations_;
  std::unique_ptr<zph::host::CoreServiceRegistration> registration_;
};

TEST_F(JXCoreComHost, PoliciesBuiltInAndFromTheFile) {
  WCHAR* policies = nullptr;
  {
    JX_core_com client(0);
    ASSERT_EQ(client.get_policies(&policies), S_OK);
  }
  EXPECT_NE(std::u16string(policies).find(
                u"<enable_auth_on_file_access>true</enable_auth_on_file_access>"),
            std::u16string::npos);
  QL_free_string(policies);

  zph::platform::root_subdir("host");
  std::ofstream(zph::host::PolicySource::file_path())
      << "<?xml version=\"1.0\"?><policies><password_minimum_length>8</password_minimum_length>"
         "</policies>";
  JX_core_com client(0);
  ASSERT_EQ(client.get_policies(&policies), S_OK);
  EXPECT_NE(std::u16string(policies).find(u"<password_minimum_length>8</password_minimum_length>"),
            std::u16string::npos);
  QL_free_string(policies);

  std::ofstream(zph::host::PolicySource::file_path()) << "<policies><broken>";
  EXPECT_EQ(client.get_policies(&policies), static_cast<HRESULT>(0x8007000Du));
}

TEST_F(JXCoreComHost, RandomNumbersDiffer) {
  uint8_t first[32];
  uint8_t second[32];
  JX_core_com client(1);
  ASSERT_EQ(client.get_random_number(first), S_OK);
  ASSERT_EQ(client.get_random_number(second), S_OK);
  EXPECT_NE(std::memcmp(first, second, 32), 0);
}

TEST_F(JXCoreComHost, KeyPairIsAMatchingRsaPair) {
  SecureBuffer public_key;
  SecureBuffer private_key;
  JX_core_com client(1);
  ASSERT_EQ(client.generate_asym_keypair(public_key, private_key), S_OK);
  const unsigned char* p = public_key.data();
  EVP_PKEY* pub = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(public_key.size()));
  const unsigned char* q = private_key.data();
  EVP_PKEY* priv = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &q, static_cast<long>(private_key.size()));
  ASSERT_NE(pub, nullptr);
  ASSERT_NE(priv, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  EXPECT_EQ(EVP_PKEY_eq(pub, priv), 1);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(priv);
}

TEST_F(JXCoreComHost, AgentIdentityChangeIsReportedOnce) {
  bool changed = true;
  JX_core_com client(1);
  ASSERT_EQ(client.has_agent_GUID_changed(&changed), S_OK);
  EXPECT_FALSE(changed);
  operations_->agent_identity().arm();
  ASSERT_EQ(client.has_agent_GUID_changed(&changed), S_OK);
  EXPECT_TRUE(changed);
  ASSERT_EQ(client.has_agent_GUID_changed(&changed), S_OK);
  EXPECT_FALSE(changed);
}

TEST_F(JXCoreComHost, AgentIdentitySettingArmsTheFlagOnce) {
  zph::platform::set_setting("agent_guid_changed", "1");
  zph::host::AgentIdentityFlag flag;
  zph::platform::clear_setting("agent_guid_changed");
  EXPECT_TRUE(flag.take());
  EXPECT_FALSE(flag.take());
}

TEST_F(JXCoreComHost, AuditEventsAreLogged) {
  JX_core_com client(1);
  ASSERT_EQ(client.send_zq_event(20512, u"ZphUserEvents", 1, u"0", u"DOM",
                                 {{u"TokenType", u"1"}, {u"DirectoryId", u"a\tb"}}),
            S_OK);
  const std::vector<std::string> lines = zph::host::AuditLog::lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "event=20512\ttable=ZphUserEvents\tseverity=1\ttime=0\tdomain=DOM\t"
            "DirectoryId=a\\tb\tTokenType=1");
}

TEST_F(JXCoreComHost, DataChannelForwardedAndAnswered) {
  const std::string payload("\x00\x01\xFE proto", 9);
  JX_core_com client(1);
  ASSERT_EQ(client.dc_request(u"QOLM____4000_ProtoBufReqType", payload, 77, u"NkZqProtoBuf",
                              u"ZphEvent77"),
            S_OK);
  ASSERT_EQ(forwarder_.sent.size(), 1u);
  EXPECT_EQ(forwarder_.sent[0].payload, payload);
  EXPECT_EQ(forwarder_.sent[0].correlation_id, 77);
  EXPECT_EQ(forwarder_.sent[0].event_name, u"ZphEvent77");
  EXPECT_EQ(forwarder_.sent[0].protobuf_type, u"NkZqProtoBuf");

  forwarder_.answers[77] = std::string(
      "\x08\x00\xFF"
      "answer",
      9);
  std::string answer;
  ASSERT_EQ(client.get_dc_response(77, answer), S_OK);
  EXPECT_EQ(answer, std::string("\x08\x00\xFF"
                                "answer",
                                9));
  ASSERT_EQ(client.get_dc_response(77, answer), S_OK);
  EXPECT_EQ(answer, "");  // taken: no answer now

  forwarder_.status = static_cast<int32_t>(0x800706BAu);
  EXPECT_EQ(client.dc_request(u"m", "x", 1, u"t", u"e"), static_cast<HRESULT>(0x800706BAu));
}

// The provider calls the core service from several threads at once.
TEST_F(JXCoreComHost, CallsFromSeveralThreads) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      CoInitialize(nullptr);
      for (int i = 0; i < 8; ++i) {
        JX_core_com client(t % 2);
        bool changed = false;
        uint8_t random[32];
        WCHAR* policies = nullptr;
        if (client.has_agent_GUID_changed(&changed) != S_OK) ++failures;
        if (client.get_random_number(random) != S_OK) ++failures;
        if (client.get_policies(&policies) != S_OK) ++failures;
        QL_free_string(policies);
        if (client.send_zq_event(20510 + t, u"T", 1, u"0", u"D", {}) != S_OK) ++failures;
        if (client.dc_request(u"m", "p", t * 100 + i, u"t", u"e") != S_OK) ++failures;
      }
      CoUninitialize();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(zph::host::AuditLog::lines().size(), 48u);
  EXPECT_EQ(forwarder_.sent.size(), 48u);
}

}  // namespace
