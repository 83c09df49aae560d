// Revocation checks against a real `openssl ocsp` responder on loopback, for a CA made at test
// time. These keep real time, except where a case moves the platform clock to make the
// response stale or early.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/Certificates/CertificateVerifier.h"
#include "base/Exceptions.h"
#include "platform/cert_stores.h"
#include "platform/fake_clock.h"
#include "platform/settings.h"
#include "platform/wincrypt.h"
#include "unit/CaseName.h"
#include "unit/certificates/OcspResponder.h"
#include "unit/certificates/TestCertificates.h"
#include "unit/platform_system/fresh_root.h"
#include "unit/trace/TraceFileAccess.h"

namespace {

using vyr::zph::base::Certificate;
using vyr::zph::base::CertificateVerifier;
using vyr::zph::base::SecureBuffer;
using zph::test::CertProfile;
using zph::test::makeCertificate;
using zph::test::TestCert;

constexpr int64_t kGoodSerial = 0x1001;
constexpr int64_t kRevokedSerial = 0x1002;
constexpr int64_t kUnknownSerial = 0x1003;

CertProfile caProfile(const std::string& name, int64_t serial) {
  CertProfile profile;
  profile.commonName = name;
  profile.serial = serial;
  profile.ca = true;
  profile.keyUsage = Certificate::kKeyCertSign | Certificate::kCrlSign;
  profile.notBeforeOffset = -30 * 86400;
  profile.notAfterOffset = 3650 * 86400;
  return profile;
}

CertProfile responderProfile(const std::string& name, int64_t serial, bool delegated) {
  CertProfile profile;
  profile.commonName = name;
  profile.serial = serial;
  profile.keyUsage = Certificate::kDigitalSignature;
  profile.ocspSigning = delegated;
  profile.notBeforeOffset = -30 * 86400;
  profile.notAfterOffset = 365 * 86400;
  return profile;
}

enum class Signer { Ca, Delegated, Undelegated, OtherCasResponder };
enum class Expect { Good, Revoked, Unavailable };

struct Revocation {
  BOOL ok = FALSE;
  CERT_REVOCATION_STATUS status = {};
};

Revocation verifyRevocation(const TestCert& cert, DWORD flags = CERT_VERIFY_REV_SERVER_OCSP_FLAG) {
  const std::vector<uint8_t> der = cert.der();
  PCCERT_CONTEXT context =
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  EXPECT_NE(context, nullptr);
  Revocation result;
  result.status.cbSize = sizeof(result.status);
  void* contexts[1] = {const_cast<CERT_CONTEXT*>(context)};
  result.ok =
      CertVerifyRevocation(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE, 1,
                           contexts, flags, nullptr, &result.status);
  CertFreeCertificateContext(context);
  return result;
}

class OcspTest : public FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    ca_ = makeCertificate(caProfile("Card CA", 1));
    const std::vector<uint8_t> der = ca_.der();
    ASSERT_TRUE(zph::platform::add_trusted_ca(der.data(), der.size()));
    delegated_ = makeCertificate(responderProfile("Delegated Responder", 2, true), &ca_);
    undelegated_ = makeCertificate(responderProfile("Undelegated Responder", 3, false), &ca_);
    otherCa_ = makeCertificate(caProfile("Other CA", 4));
    otherResponder_ = makeCertificate(responderProfile("Other Responder", 5, true), &otherCa_);
  }
  void TearDown() override {
    zph::platform::set_clock(nullptr);
    zph::platform::clear_setting("ocsp_timeout_seconds");
    responder_.reset();
    FreshRoot::TearDown();
  }
  const TestCert& signer(Signer which) {
    switch (which) {
      case Signer::Ca:
        return ca_;
      case Signer::Delegated:
        return delegated_;
      case Signer::Undelegated:
        return undelegated_;
      default:
        return otherResponder_;
    }
  }
  void startResponder(Signer which, int nextUpdateMinutes = 0) {
    const std::string folder = root_ + "/responder";
    std::filesystem::create_directories(folder);
    responder_ = std::make_unique<zph::test::OcspResponder>(
        folder, ca_, signer(which),
        std::vector<zph::test::IndexEntry>{{kGoodSerial, false, "/CN=Good Card"},
                                           {kRevokedSerial, true, "/CN=Revoked Card"}},
        nextUpdateMinutes);
    ASSERT_TRUE(responder_->running()) << responder_->log();
  }
  TestCert card(int64_t serial, const std::string& url, const TestCert* issuer = nullptr) {
    CertProfile profile;
    profile.commonName = "Card " + std::to_string(serial);
    profile.serial = serial;
    profile.keyUsage = Certificate::kKeyEncipherment;
    profile.ocspUrl = url;
    return makeCertificate(profile, issuer != nullptr ? issuer : &ca_);
  }
  // The verifier's answer: 1 not revoked, 0 revoked, -1 the check was unavailable (9422).
  int verifierAnswer(const TestCert& cert) {
    Certificate certificate;
    const std::vector<uint8_t> der = cert.der();
    SecureBuffer buffer(der.data(), der.size());
    size_t offset = 0;
    EXPECT_EQ(certificate.loadDer(buffer, offset), 0);
    CertificateVerifier verifier;
    try {
      const bool notRevoked = verifier.checkRevocationWithOCSP(certificate);
      EXPECT_EQ(verifier.isCertificateRevoked(certificate), !notRevoked);
      return notRevoked ? 1 : 0;
    } catch (const vyr::zph::base::AuthWinOCSPCheckUnavailable& e) {
      EXPECT_EQ(e.getErrorCode(), 9422u);
      EXPECT_STREQ(e.what(), "Unable to carry out the check");
      EXPECT_THROW(verifier.isCertificateRevoked(certificate),
                   vyr::zph::base::AuthWinOCSPCheckUnavailable);
      return -1;
    }
  }
  // Moves the platform clock by seconds from real time.
  void shiftClock(int64_t seconds) {
    zph::platform::set_clock(std::make_shared<zph::platform::FakeClock>(
        1000000, (static_cast<int64_t>(::time(nullptr)) + seconds) * 1000));
  }

  TestCert ca_, delegated_, undelegated_, otherCa_, otherResponder_;
  std::unique_ptr<zph::test::OcspResponder> responder_;
};

struct OcspCase {
  const char* name;
  Signer signer;
  int64_t serial;
  int nextUpdateMinutes;
  int64_t clockShift;  // seconds; 0 keeps the real clock
  Expect expect;
  HRESULT error;
};
void PrintTo(const OcspCase& c, std::ostream* os) { *os << c.name; }

class OcspTableTest : public OcspTest, public ::testing::WithParamInterface<OcspCase> {};

TEST_P(OcspTableTest, ResponderAnswer) {
  const OcspCase& c = GetParam();
  startResponder(c.signer, c.nextUpdateMinutes);
  TestCert cert = card(c.serial, responder_->url());
  if (c.clockShift != 0) shiftClock(c.clockShift);
  const Revocation direct = verifyRevocation(cert);
  EXPECT_EQ(direct.ok, c.expect == Expect::Good ? TRUE : FALSE) << responder_->log();
  EXPECT_EQ(direct.status.dwError, static_cast<DWORD>(c.error));
  EXPECT_EQ(direct.status.dwIndex, 0u);
  if (c.expect == Expect::Revoked) {
    EXPECT_EQ(direct.status.dwReason, 1u) << "keyCompromise";
  }
  if (c.expect == Expect::Good) {
    EXPECT_TRUE(direct.status.fHasFreshnessTime);
  }
  const int expected = c.expect == Expect::Good ? 1 : c.expect == Expect::Revoked ? 0 : -1;
  EXPECT_EQ(verifierAnswer(cert), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OcspTableTest,
    ::testing::Values(
        OcspCase{"good signed by the ca", Signer::Ca, kGoodSerial, 0, 0, Expect::Good, S_OK},
        OcspCase{"good signed by a delegated responder", Signer::Delegated, kGoodSerial, 0, 0,
                 Expect::Good, S_OK},
        OcspCase{"revoked", Signer::Ca, kRevokedSerial, 0, 0, Expect::Revoked, CRYPT_E_REVOKED},
        OcspCase{"revoked by a delegated responder", Signer::Delegated, kRevokedSerial, 0, 0,
                 Expect::Revoked, CRYPT_E_REVOKED},
        OcspCase{"unknown", Signer::Ca, kUnknownSerial, 0, 0, Expect::Unavailable,
                 CRYPT_E_NO_REVOCATION_CHECK},
        OcspCase{"signer the ca did not delegate", Signer::Undelegated, kGoodSerial, 0, 0,
                 Expect::Unavailable, CRYPT_E_NO_REVOCATION_CHECK},
        OcspCase{"revoked said by a signer the ca did not delegate", Signer::Undelegated,
                 kRevokedSerial, 0, 0, Expect::Unavailable, CRYPT_E_NO_REVOCATION_CHECK},
        OcspCase{"signer of another ca", Signer::OtherCasResponder, kGoodSerial, 0, 0,
                 Expect::Unavailable, CRYPT_E_NO_REVOCATION_CHECK},
        OcspCase{"current before its next update", Signer::Ca, kGoodSerial, 60, 0, Expect::Good,
                 S_OK},
        OcspCase{"stale a day past its next update", Signer::Ca, kGoodSerial, 60, 86400,
                 Expect::Unavailable, CRYPT_E_REVOCATION_OFFLINE},
        OcspCase{"stale revoked is no answer", Signer::Ca, kRevokedSerial, 60, 86400,
                 Expect::Unavailable, CRYPT_E_REVOCATION_OFFLINE},
        OcspCase{"without next update an hour later", Signer::Ca, kGoodSerial, 0, 3600,
                 Expect::Unavailable, CRYPT_E_REVOCATION_OFFLINE},
        OcspCase{"produced a day ahead of the clock", Signer::Ca, kGoodSerial, 60, -86400,
                 Expect::Unavailable, CRYPT_E_REVOCATION_OFFLINE}),
    [](const ::testing::TestParamInfo<OcspCase>& info) {
      return zph::test::caseName(info.param.name);
    });

TEST_F(OcspTest, ResponderThatNeverAnswersTimesOut) {
  zph::platform::set_setting("ocsp_timeout_seconds", "1");
  zph::test::SilentListener silent;
  TestCert cert = card(kGoodSerial, silent.url());
  const Revocation direct = verifyRevocation(cert);
  EXPECT_FALSE(direct.ok);
  EXPECT_EQ(direct.status.dwError, static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE));
  EXPECT_EQ(verifierAnswer(cert), -1);
}

TEST_F(OcspTest, NobodyListening) {
  // OpenSSL's client tries a refused connection again until the time-out.
  zph::platform::set_setting("ocsp_timeout_seconds", "1");
  TestCert cert =
      card(kGoodSerial, "http://127.0.0.1:" + std::to_string(zph::test::unusedPort()) + "/");
  EXPECT_EQ(verifyRevocation(cert).status.dwError, static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE));
  EXPECT_EQ(verifierAnswer(cert), -1);
}

TEST_F(OcspTest, CertificateNamingNoResponder) {
  TestCert cert = card(kGoodSerial, "");
  EXPECT_EQ(verifyRevocation(cert).status.dwError, static_cast<DWORD>(CRYPT_E_NO_REVOCATION_CHECK));
  EXPECT_EQ(verifierAnswer(cert), -1);
}

TEST_F(OcspTest, IssuerInNoStore) {
  startResponder(Signer::OtherCasResponder);
  TestCert cert = card(kGoodSerial, responder_->url(), &otherCa_);
  EXPECT_EQ(verifyRevocation(cert).status.dwError, static_cast<DWORD>(CRYPT_E_NO_REVOCATION_CHECK));
  EXPECT_EQ(verifierAnswer(cert), -1);
}

TEST_F(OcspTest, WithoutTheOcspFlagNothingIsChecked) {
  startResponder(Signer::Ca);
  TestCert cert = card(kGoodSerial, responder_->url());
  const Revocation direct = verifyRevocation(cert, 0);
  EXPECT_FALSE(direct.ok);
  EXPECT_EQ(direct.status.dwError, static_cast<DWORD>(CRYPT_E_NO_REVOCATION_CHECK));
}

TEST_F(OcspTest, SecondCertificateOfTheCallIsTheOneReported) {
  startResponder(Signer::Ca);
  TestCert good = card(kGoodSerial, responder_->url());
  TestCert revoked = card(kRevokedSerial, responder_->url());
  std::vector<PCCERT_CONTEXT> contexts;
  for (const TestCert* cert : {&good, &revoked}) {
    const std::vector<uint8_t> der = cert->der();
    contexts.push_back(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                    static_cast<DWORD>(der.size())));
  }
  void* list[2] = {const_cast<CERT_CONTEXT*>(contexts[0]), const_cast<CERT_CONTEXT*>(contexts[1])};
  CERT_REVOCATION_STATUS status = {};
  status.cbSize = sizeof(status);
  EXPECT_FALSE(CertVerifyRevocation(X509_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE, 2, list,
                                    CERT_VERIFY_REV_SERVER_OCSP_FLAG, nullptr, &status));
  EXPECT_EQ(status.dwIndex, 1u);
  EXPECT_EQ(status.dwError, static_cast<DWORD>(CRYPT_E_REVOKED));
  for (PCCERT_CONTEXT context : contexts) CertFreeCertificateContext(context);
}

// The trace lines of one check, in order; a fresh clock (at real time) so that no earlier
// reading of the trace switch is still cached.
class OcspTraceTest : public OcspTest {
 protected:
  void SetUp() override {
    OcspTest::SetUp();
    zph::platform::set_clock(std::make_shared<zph::platform::FakeClock>(
        ++starts_ * 100000000, static_cast<int64_t>(::time(nullptr)) * 1000));
    ASSERT_TRUE(zph::test::enableSystemProfileTracing());
  }
  // Positions of the messages in the trace file; npos for a missing one.
  std::vector<size_t> positions(const std::vector<std::u16string>& messages) {
    const std::string trace = zph::test::readTraceFile();
    std::vector<size_t> found;
    size_t from = 0;
    for (const std::u16string& message : messages) {
      const size_t at = trace.find(zph::test::utf16leBytes(message), from);
      found.push_back(at);
      if (at != std::string::npos) from = at;
    }
    return found;
  }
  static inline uint64_t starts_ = 0;
};

TEST_F(OcspTraceTest, RevokedCertificateTracesEachStep) {
  startResponder(Signer::Ca);
  TestCert cert = card(kRevokedSerial, responder_->url());
  EXPECT_EQ(verifierAnswer(cert), 0);
  for (size_t at :
       positions({u"vyr::zph::base::CertificateVerifier::checkRevocationWithOCSP",
                  u"Calling CertCreateCertificateContext\n", u"Got context\n",
                  u"Calling CertVerifyRevocation\n", u"CertVerifyRevocation returned false\n",
                  u"CertFreeCertificateContext\n"}))
    EXPECT_NE(at, std::string::npos);
}

TEST_F(OcspTraceTest, UnavailableCheckTracesWhy) {
  TestCert cert = card(kGoodSerial, "");
  EXPECT_EQ(verifierAnswer(cert), -1);
  for (size_t at :
       positions({u"Calling CertVerifyRevocation\n", u"CertVerifyRevocation returned false\n",
                  u"Unable to carry out the OCSP check\n"}))
    EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(
      zph::test::readTraceFile().find(zph::test::utf16leBytes(u"CertFreeCertificateContext\n")),
      std::string::npos);
}

}  // namespace
