#include "base/Certificates/CertificateVerifier.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "platform/cert_stores.h"
#include "platform/fake_clock.h"
#include "platform/settings.h"
#include "platform/wincrypt.h"
#include "unit/CaseName.h"
#include "unit/certificates/OcspResponder.h"
#include "unit/certificates/TestCertificates.h"
#include "unit/platform_system/fresh_root.h"

namespace {

using vyr::zph::base::Certificate;
using vyr::zph::base::CertificateVerifier;
using vyr::zph::base::SecureBuffer;
using zph::platform::CertStoreLocation;
using zph::test::CertProfile;
using zph::test::makeCertificate;
using zph::test::TestCert;

void load(Certificate& out, const TestCert& cert) {
  const std::vector<uint8_t> der = cert.der();
  SecureBuffer buffer(der.data(), der.size());
  size_t offset = 0;
  ASSERT_EQ(out.loadDer(buffer, offset), 0);
}

CertProfile caProfile(const std::string& name) {
  CertProfile profile;
  profile.commonName = name;
  profile.ca = true;
  profile.keyUsage = Certificate::kKeyCertSign | Certificate::kCrlSign;
  profile.notBeforeOffset = -30 * 86400;
  profile.notAfterOffset = 3650 * 86400;
  return profile;
}

bool addToStore(CertStoreLocation location, const char* store, const TestCert& cert) {
  const std::vector<uint8_t> der = cert.der();
  return zph::platform::add_store_certificate(location, store, der.data(), der.size());
}

// The chain's error bits for a certificate, straight from the chain engine.
DWORD chainErrors(const TestCert& cert, DWORD* elements = nullptr) {
  const std::vector<uint8_t> der = cert.der();
  PCCERT_CONTEXT context =
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  EXPECT_NE(context, nullptr);
  CERT_CHAIN_PARA parameters = {};
  parameters.cbSize = sizeof(parameters);
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  EXPECT_TRUE(CertGetCertificateChain(HCCE_CURRENT_USER, context, nullptr, nullptr, &parameters, 0,
                                      nullptr, &chain));
  DWORD errors = 0xFFFFFFFF;
  if (chain != nullptr) {
    errors = chain->TrustStatus.dwErrorStatus;
    if (elements != nullptr) *elements = chain->rgpChain[0]->cElement;
    CertFreeCertificateChain(chain);
  }
  CertFreeCertificateContext(context);
  return errors;
}

class ChainTest : public FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    ca_ = makeCertificate(caProfile("Test Root CA"));
    const std::vector<uint8_t> der = ca_.der();
    ASSERT_TRUE(zph::platform::add_trusted_ca(der.data(), der.size()));
  }
  TestCert leaf(const TestCert& issuer, int64_t notAfterOffset = 86400) {
    CertProfile profile;
    profile.commonName = "Card Holder";
    profile.serial = 0x2001;
    profile.keyUsage = Certificate::kKeyEncipherment;
    profile.notAfterOffset = notAfterOffset;
    return makeCertificate(profile, &issuer);
  }
  bool verifies(const TestCert& cert) {
    Certificate certificate;
    load(certificate, cert);
    return CertificateVerifier().verifyChain(certificate);
  }
  TestCert ca_;
};

TEST_F(ChainTest, LeafOfATrustedCaVerifies) {
  TestCert card = leaf(ca_);
  EXPECT_TRUE(verifies(card));
  DWORD elements = 0;
  EXPECT_EQ(chainErrors(card, &elements), CERT_TRUST_NO_ERROR);
  EXPECT_EQ(elements, 2u);
}

TEST_F(ChainTest, UnknownIssuerIsAPartialChain) {
  TestCert stranger = makeCertificate(caProfile("Stranger CA"));
  TestCert card = leaf(stranger);
  EXPECT_FALSE(verifies(card));
  EXPECT_NE(chainErrors(card) & CERT_TRUST_IS_PARTIAL_CHAIN, 0u);
}

TEST_F(ChainTest, ExpiredLeafIsNotTimeValid) {
  TestCert card = leaf(ca_, -1);
  EXPECT_FALSE(verifies(card));
  EXPECT_EQ(chainErrors(card), CERT_TRUST_IS_NOT_TIME_VALID);
}

TEST_F(ChainTest, ChainTimeIsThePlatformClock) {
  TestCert card = leaf(ca_, 86400);
  EXPECT_TRUE(verifies(card));
  auto clock = std::make_shared<zph::platform::FakeClock>(
      1000000, (static_cast<int64_t>(::time(nullptr)) + 2 * 86400) * 1000);
  zph::platform::set_clock(clock);
  const bool later = verifies(card);
  const DWORD errors = chainErrors(card);
  zph::platform::set_clock(nullptr);
  EXPECT_FALSE(later) << "two days on, the leaf has expired";
  EXPECT_EQ(errors, CERT_TRUST_IS_NOT_TIME_VALID);
}

TEST_F(ChainTest, SelfSignedCertificateIsAnUntrustedRoot) {
  CertProfile profile;
  profile.commonName = "Self";
  TestCert self = makeCertificate(profile);
  EXPECT_FALSE(verifies(self));
  EXPECT_NE(chainErrors(self) & CERT_TRUST_IS_UNTRUSTED_ROOT, 0u);
}

TEST_F(ChainTest, IntermediateComesFromTheCaStore) {
  CertProfile middleProfile = caProfile("Issuing CA");
  middleProfile.serial = 7;
  TestCert middle = makeCertificate(middleProfile, &ca_);
  TestCert card = leaf(middle);
  EXPECT_FALSE(verifies(card)) << "the intermediate is in no store yet";
  EXPECT_NE(chainErrors(card) & CERT_TRUST_IS_PARTIAL_CHAIN, 0u);
  ASSERT_TRUE(addToStore(CertStoreLocation::CurrentUser, "CA", middle));
  EXPECT_TRUE(verifies(card));
  DWORD elements = 0;
  EXPECT_EQ(chainErrors(card, &elements), CERT_TRUST_NO_ERROR);
  EXPECT_EQ(elements, 3u);
}

TEST_F(ChainTest, MachineAnchorsCountForTheUser) {
  TestCert machineCa = makeCertificate(caProfile("Machine CA"));
  TestCert card = leaf(machineCa);
  EXPECT_FALSE(verifies(card));
  ASSERT_TRUE(addToStore(CertStoreLocation::LocalMachine, "Root", machineCa));
  EXPECT_TRUE(verifies(card));
}

TEST_F(ChainTest, TamperedSignatureIsNotSignatureValid) {
  TestCert card = leaf(ca_);
  std::vector<uint8_t> der = card.der();
  der[der.size() - 5] ^= 0x01;  // inside the signature value
  PCCERT_CONTEXT context =
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(context, nullptr);
  CERT_CHAIN_PARA parameters = {};
  parameters.cbSize = sizeof(parameters);
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  ASSERT_TRUE(CertGetCertificateChain(HCCE_CURRENT_USER, context, nullptr, nullptr, &parameters, 0,
                                      nullptr, &chain));
  EXPECT_NE(chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_SIGNATURE_VALID, 0u);
  CertFreeCertificateChain(chain);
  CertFreeCertificateContext(context);
}

TEST_F(ChainTest, StoresRefuseWhatIsNotOneCertificate) {
  std::vector<uint8_t> der = ca_.der();
  EXPECT_FALSE(zph::platform::add_store_certificate(CertStoreLocation::CurrentUser, "My",
                                                    der.data(), der.size()));
  der.push_back(0);
  EXPECT_FALSE(zph::platform::add_trusted_ca(der.data(), der.size()));
  EXPECT_FALSE(zph::platform::add_trusted_ca(der.data(), 10));
}

TEST_F(ChainTest, ToolPutsAPemCaIntoTheUsersRootStore) {
  TestCert toolCa = makeCertificate(caProfile("Tool CA"));
  TestCert card = leaf(toolCa);
  EXPECT_FALSE(verifies(card));
  const std::string pem = root_ + "/tool-ca.pem";
  zph::test::writeFile(pem, toolCa.pem());
  const std::string add = std::string(ZPH_CERTSTORE_TOOL) + " add Root " + pem;
  ASSERT_EQ(std::system(add.c_str()), 0);
  EXPECT_TRUE(verifies(card));
  const std::string junk = root_ + "/junk.der";
  zph::test::writeFile(junk, "not a certificate");
  const std::string refused = std::string(ZPH_CERTSTORE_TOOL) + " add CA " + junk + " 2>/dev/null";
  EXPECT_NE(std::system(refused.c_str()), 0);
}

TEST(CertificateContext, OnlyOneWholeCertificateMakesAContext) {
  TestCert cert = makeCertificate(CertProfile{});
  std::vector<uint8_t> der = cert.der();
  PCCERT_CONTEXT context =
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->cbCertEncoded, der.size());
  EXPECT_EQ(std::vector<uint8_t>(context->pbCertEncoded, context->pbCertEncoded + der.size()), der);
  EXPECT_TRUE(CertFreeCertificateContext(context));
  EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), 20), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
  der.push_back(0);
  EXPECT_EQ(
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())),
      nullptr);
  EXPECT_EQ(CertCreateCertificateContext(PKCS_7_ASN_ENCODING, der.data(),
                                         static_cast<DWORD>(der.size() - 1)),
            nullptr);
}

TEST_F(ChainTest, EmptyCertificateRaises9414) {
  Certificate empty;
  EXPECT_THROW(CertificateVerifier().verifyChain(empty), vyr::zph::base::AuthCertNotFound);
  EXPECT_THROW(CertificateVerifier().checkRevocationWithOCSP(empty),
               vyr::zph::base::AuthCertNotFound);
}

// Serial and e-mail comparison.
std::unique_ptr<Certificate> loaded(const CertProfile& profile) {
  auto cert = std::make_unique<Certificate>();
  load(*cert, makeCertificate(profile));
  return cert;
}

TEST(CertificateCompare, SameSerialNumber) {
  CertProfile a;
  a.serial = 0x1234;
  CertProfile b;
  b.serial = 0x1234;
  b.commonName = "Other";
  CertProfile c;
  c.serial = 0x1235;
  auto first = loaded(a), second = loaded(b), third = loaded(c);
  CertificateVerifier verifier;
  EXPECT_TRUE(verifier.sameSerialNumber(*first, *second));
  EXPECT_FALSE(verifier.sameSerialNumber(*first, *third));
}

TEST(CertificateCompare, ShareEmailAddressExactly) {
  CertProfile a;
  a.emails = {"one@example.com", "Shared@example.com"};
  CertProfile b;
  b.emails = {"Shared@example.com"};
  b.userPrincipalName = "one@example.com";
  CertProfile c;
  c.emails = {"shared@example.com", "ONE@example.com"};
  CertProfile none;
  auto first = loaded(a), second = loaded(b), third = loaded(c), fourth = loaded(none);
  CertificateVerifier verifier;
  EXPECT_TRUE(verifier.shareEmailAddress(*first, *second));
  EXPECT_FALSE(verifier.shareEmailAddress(*first, *third)) << "case matters";
  EXPECT_FALSE(verifier.shareEmailAddress(*first, *fourth));
  EXPECT_FALSE(verifier.shareEmailAddress(*fourth, *fourth));
}

TEST(CertificateCompare, EmptyCertificateThrowsThePlainInteger) {
  Certificate empty;
  auto full = loaded(CertProfile{});
  CertificateVerifier verifier;
  for (int order = 0; order < 2; ++order) {
    const Certificate& a = order == 0 ? empty : *full;
    const Certificate& b = order == 0 ? *full : empty;
    for (int which = 0; which < 2; ++which) {
      try {
        if (which == 0)
          verifier.sameSerialNumber(a, b);
        else
          verifier.shareEmailAddress(a, b);
        ADD_FAILURE() << "nothing thrown";
      } catch (int code) {
        EXPECT_EQ(code, 9414);
      }
    }
  }
}

}  // namespace
