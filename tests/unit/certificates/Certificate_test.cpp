#include "base/Certificates/Certificate.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "platform/fake_clock.h"
#include "unit/CaseName.h"
#include "unit/certificates/TestCertificates.h"

namespace {

using vyr::zph::base::Certificate;
using vyr::zph::base::SecureBuffer;
using zph::test::CertProfile;
using zph::test::makeCertificate;
using zph::test::TestCert;

SecureBuffer bytesOf(const std::vector<uint8_t>& bytes) {
  return SecureBuffer(bytes.data(), bytes.size());
}

// Loads the certificate's DER into a fresh object.
void load(Certificate& out, const TestCert& cert) {
  SecureBuffer der = bytesOf(cert.der());
  size_t offset = 0;
  ASSERT_EQ(out.loadDer(der, offset), 0);
  ASSERT_EQ(offset, der.size());
}

std::string utcText(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm parts;
  gmtime_r(&t, &parts);
  char text[16];
  strftime(text, sizeof(text), "%y%m%d%H%M%SZ", &parts);
  return text;
}

// Times as a certificate carries them, decoded through the DER.
struct TimeCase {
  const char* name;
  int type;
  const char* text;
  bool wellFormed;
  int64_t seconds;
};
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class CertificateTimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(CertificateTimeTest, NotBeforeReadsTheTime) {
  const TimeCase& c = GetParam();
  CertProfile profile;
  TestCert made = makeCertificate(profile);
  zph::test::setRawTime(made, true, c.type, c.text, nullptr);
  Certificate cert;
  load(cert, made);
  if (c.wellFormed) {
    EXPECT_EQ(cert.notBefore(), c.seconds);
  } else {
    EXPECT_THROW(cert.notBefore(), vyr::zph::base::MalformedData);
    EXPECT_FALSE(cert.isValidNow()) << "a malformed time is never valid";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CertificateTimeTest,
    ::testing::Values(
        TimeCase{"utc last second of 2049", V_ASN1_UTCTIME, "491231235959Z", true, 2524607999},
        TimeCase{"utc epoch", V_ASN1_UTCTIME, "700101000000Z", true, 0},
        TimeCase{"utc 1999", V_ASN1_UTCTIME, "991231235959Z", true, 946684799},
        TimeCase{"utc leap day", V_ASN1_UTCTIME, "240229120000Z", true, 1709208000},
        TimeCase{"generalized 2050", V_ASN1_GENERALIZEDTIME, "20500101000000Z", true, 2524608000},
        TimeCase{"generalized 1969", V_ASN1_GENERALIZEDTIME, "19691231235959Z", true, -1},
        TimeCase{"utc without z is read", V_ASN1_UTCTIME, "700101000001", true, 1},
        TimeCase{"utc too short", V_ASN1_UTCTIME, "4912312359", false, 0},
        TimeCase{"utc one digit short", V_ASN1_UTCTIME, "49123123595Z", false, 0},
        TimeCase{"utc empty", V_ASN1_UTCTIME, "", false, 0},
        TimeCase{"generalized too short", V_ASN1_GENERALIZEDTIME, "205001010000Z", false, 0},
        TimeCase{"letter in the year", V_ASN1_UTCTIME, "4A1231235959Z", false, 0},
        TimeCase{"sign in the minutes", V_ASN1_UTCTIME, "491231-35959Z", false, 0},
        TimeCase{"space in the seconds", V_ASN1_GENERALIZEDTIME, "2050010100000 Z", false, 0},
        TimeCase{"month 13", V_ASN1_UTCTIME, "491331235959Z", false, 0},
        TimeCase{"month 0", V_ASN1_UTCTIME, "490031235959Z", false, 0},
        TimeCase{"day 0", V_ASN1_UTCTIME, "491200235959Z", false, 0},
        TimeCase{"april 31", V_ASN1_UTCTIME, "490431120000Z", false, 0},
        TimeCase{"february 29 of a common year", V_ASN1_UTCTIME, "230229120000Z", false, 0},
        TimeCase{"hour 24", V_ASN1_UTCTIME, "491231245959Z", false, 0},
        TimeCase{"minute 60", V_ASN1_UTCTIME, "491231236059Z", false, 0},
        TimeCase{"second 60", V_ASN1_UTCTIME, "491231235960Z", false, 0}),
    [](const ::testing::TestParamInfo<TimeCase>& info) {
      return zph::test::caseName(info.param.name);
    });

// Validity against the platform clock, one second either side of the edges.
struct ValidityCase {
  const char* name;
  int64_t notBefore;  // seconds from the clock's now
  int64_t notAfter;
  bool valid;
};
void PrintTo(const ValidityCase& c, std::ostream* os) { *os << c.name; }

class CertificateValidityTest : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(CertificateValidityTest, IsValidNowOnTheFakeClock) {
  const ValidityCase& c = GetParam();
  zph::platform::ScopedFakeClock clock;
  const int64_t now = clock->unix_time_ms() / 1000;
  CertProfile profile;
  profile.notBeforeText = utcText(now + c.notBefore);
  profile.notAfterText = utcText(now + c.notAfter);
  Certificate cert;
  load(cert, makeCertificate(profile));
  EXPECT_EQ(cert.isValidNow(), c.valid);
  EXPECT_EQ(cert.notBefore(), now + c.notBefore);
}

INSTANTIATE_TEST_SUITE_P(Table, CertificateValidityTest,
                         ::testing::Values(ValidityCase{"not after one second ago", -3600, -1,
                                                        false},
                                           ValidityCase{"not after now", -3600, 0, true},
                                           ValidityCase{"not before now", 0, 3600, true},
                                           ValidityCase{"not before in one second", 1, 3600, false},
                                           ValidityCase{"inside", -86400, 86400, true}),
                         [](const ::testing::TestParamInfo<ValidityCase>& info) {
                           return zph::test::caseName(info.param.name);
                         });

TEST(CertificateValidity, FollowsTheClockAsItMoves) {
  zph::platform::ScopedFakeClock clock;
  const int64_t now = clock->unix_time_ms() / 1000;
  CertProfile profile;
  profile.notBeforeText = utcText(now - 10);
  profile.notAfterText = utcText(now + 10);
  Certificate cert;
  load(cert, makeCertificate(profile));
  EXPECT_TRUE(cert.isValidNow());
  clock->advance(10 * 1000);
  EXPECT_TRUE(cert.isValidNow());
  clock->advance(1000);
  EXPECT_FALSE(cert.isValidNow());
}

struct UsageCase {
  const char* name;
  int present;  // -1: no extension
  int asked;
  bool expected;
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class CertificateKeyUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CertificateKeyUsageTest, HasKeyUsage) {
  const UsageCase& c = GetParam();
  CertProfile profile;
  profile.keyUsage = c.present;
  Certificate cert;
  load(cert, makeCertificate(profile));
  EXPECT_EQ(cert.hasKeyUsage(c.asked), c.expected);
  EXPECT_EQ(cert.hasKeyUsage(c.asked), c.expected) << "the cached answer";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CertificateKeyUsageTest,
    ::testing::Values(
        UsageCase{"key encipherment asked", Certificate::kKeyEncipherment,
                  Certificate::kKeyEncipherment, true},
        UsageCase{"key encipherment only has no signature", Certificate::kKeyEncipherment,
                  Certificate::kDigitalSignature, false},
        UsageCase{"any of the asked bits", Certificate::kKeyEncipherment,
                  Certificate::kDigitalSignature | Certificate::kKeyEncipherment, true},
        UsageCase{"decipher only is in the second byte",
                  Certificate::kKeyAgreement | Certificate::kDecipherOnly,
                  Certificate::kDecipherOnly, true},
        UsageCase{"decipher only not set", Certificate::kKeyAgreement, Certificate::kDecipherOnly,
                  false},
        UsageCase{"no extension signature", -1, Certificate::kDigitalSignature, false},
        UsageCase{"no extension every bit", -1, 0xFFFF, false}),
    [](const ::testing::TestParamInfo<UsageCase>& info) {
      return zph::test::caseName(info.param.name);
    });

TEST(CertificateKeyUsage, CacheIsClearedWhenTheCertificateIsReplaced) {
  CertProfile signing;
  signing.keyUsage = Certificate::kDigitalSignature;
  CertProfile enciphering;
  enciphering.keyUsage = Certificate::kKeyEncipherment;
  Certificate cert;
  load(cert, makeCertificate(signing));
  EXPECT_FALSE(cert.hasKeyUsage(Certificate::kKeyEncipherment));
  load(cert, makeCertificate(enciphering));
  EXPECT_TRUE(cert.hasKeyUsage(Certificate::kKeyEncipherment));

  Certificate other;
  load(other, makeCertificate(signing));
  EXPECT_TRUE(other.hasKeyUsage(Certificate::kDigitalSignature));
  cert.moveTo(other);
  EXPECT_TRUE(other.hasKeyUsage(Certificate::kKeyEncipherment));
  EXPECT_FALSE(other.hasKeyUsage(Certificate::kDigitalSignature));
}

TEST(CertificateDer, TwoConcatenatedCertificatesLoadInTurn) {
  CertProfile first;
  first.commonName = "First";
  first.serial = 11;
  CertProfile second;
  second.commonName = "Second";
  second.serial = 22;
  const std::vector<uint8_t> a = makeCertificate(first).der();
  const std::vector<uint8_t> b = makeCertificate(second).der();
  std::vector<uint8_t> both(a);
  both.insert(both.end(), b.begin(), b.end());
  SecureBuffer der = bytesOf(both);

  Certificate cert;
  size_t offset = 0;
  ASSERT_EQ(cert.loadDer(der, offset), 0);
  EXPECT_EQ(offset, a.size());
  SecureBuffer dn;
  ASSERT_TRUE(cert.getSubjectDN(dn));
  EXPECT_EQ(dn.toString(), "CN=First");
  SecureBuffer saved;
  ASSERT_EQ(cert.saveDer(saved), 0);
  EXPECT_TRUE(saved.equals(a.data(), a.size()));

  ASSERT_EQ(cert.loadDer(der, offset), 0);
  EXPECT_EQ(offset, both.size());
  ASSERT_TRUE(cert.getSubjectDN(dn));
  EXPECT_EQ(dn.toString(), "CN=Second");
  ASSERT_EQ(cert.saveDer(saved), 0);
  EXPECT_TRUE(saved.equals(b.data(), b.size()));

  // Nothing is left: the object ends empty and the offset stays.
  EXPECT_NE(cert.loadDer(der, offset), 0);
  EXPECT_EQ(offset, both.size());
  EXPECT_THROW(cert.saveDer(saved), vyr::zph::base::AuthCertNotFound);
}

// Offsets and bytes that hold no certificate: a failure code, an empty object, the offset kept.
struct BadDerCase {
  const char* name;
  size_t extraOffset;  // added to the size of the data
  size_t cutTo;        // 0: the whole certificate
  bool garbage;
};
void PrintTo(const BadDerCase& c, std::ostream* os) { *os << c.name; }

class CertificateBadDerTest : public ::testing::TestWithParam<BadDerCase> {};

TEST_P(CertificateBadDerTest, LoadFailsAndLeavesTheObjectEmpty) {
  const BadDerCase& c = GetParam();
  std::vector<uint8_t> bytes = makeCertificate(CertProfile{}).der();
  if (c.cutTo != 0) bytes.resize(c.cutTo);
  if (c.garbage) bytes.assign(bytes.size(), 0x5A);
  SecureBuffer der = bytesOf(bytes);
  Certificate cert;
  load(cert, makeCertificate(CertProfile{}));
  size_t offset = c.extraOffset == SIZE_MAX
                      ? SIZE_MAX
                      : (c.cutTo == 0 && !c.garbage ? bytes.size() + c.extraOffset : c.extraOffset);
  const size_t before = offset;
  EXPECT_NE(cert.loadDer(der, offset), 0);
  EXPECT_EQ(offset, before);
  SecureBuffer dn;
  EXPECT_THROW(cert.getSubjectDN(dn), vyr::zph::base::AuthCertNotFound);
}

INSTANTIATE_TEST_SUITE_P(Table, CertificateBadDerTest,
                         ::testing::Values(BadDerCase{"offset at the end", 0, 0, false},
                                           BadDerCase{"offset one past the end", 1, 0, false},
                                           BadDerCase{"offset far past the end", 100000, 0, false},
                                           BadDerCase{"largest offset", SIZE_MAX, 0, false},
                                           BadDerCase{"cut certificate", 0, 40, false},
                                           BadDerCase{"garbage", 0, 0, true}),
                         [](const ::testing::TestParamInfo<BadDerCase>& info) {
                           return zph::test::caseName(info.param.name);
                         });

TEST(CertificateDer, EmptyBufferIsAFailureCode) {
  SecureBuffer empty;
  Certificate cert;
  size_t offset = 0;
  EXPECT_NE(cert.loadDer(empty, offset), 0);
  EXPECT_EQ(offset, 0u);
}

TEST(CertificateFields, SerialPublicKeyAndSubject) {
  zph::test::Pkey key = zph::test::rsaKey(1024);
  CertProfile profile;
  profile.key = key;
  profile.serial = 0x80;  // high bit set: the content keeps its leading 00
  profile.organisation = "Varnok, \"Test\"";
  profile.commonName = "Jos\xC3\xA9 Smith";
  Certificate cert;
  load(cert, makeCertificate(profile));

  SecureBuffer serial;
  ASSERT_TRUE(cert.getSerialNumber(serial));
  const uint8_t expectedSerial[] = {0x00, 0x80};
  EXPECT_TRUE(serial.equals(expectedSerial, sizeof(expectedSerial)));

  SecureBuffer publicKey;
  ASSERT_TRUE(cert.getPublicKey(publicKey));
  const std::vector<uint8_t> rsa = zph::test::rsaPublicKeyDer(key);
  EXPECT_TRUE(publicKey.equals(rsa.data(), rsa.size())) << "the DER RSAPublicKey";

  SecureBuffer dn;
  ASSERT_TRUE(cert.getSubjectDN(dn));
  EXPECT_EQ(dn.toString(), "CN=Jos\\C3\\A9 Smith,O=Varnok\\, \\\"Test\\\"")
      << "RFC 2253 as the flags print it: reversed, escaped, bytes above 0x7F in hex";
}

TEST(CertificateFields, NegativeSerialIsItsContentBytes) {
  CertProfile profile;
  profile.serial = -2;
  Certificate cert;
  load(cert, makeCertificate(profile));
  SecureBuffer serial;
  ASSERT_TRUE(cert.getSerialNumber(serial));
  const uint8_t expected[] = {0xFE};
  EXPECT_TRUE(serial.equals(expected, sizeof(expected)));
}

TEST(CertificateAltNames, EmailAddressesInOrderWithoutTheUpn) {
  CertProfile profile;
  profile.userPrincipalName = "jsmith@corp.example";
  profile.emails = {"J.Smith@example.com", "js@example.org"};
  Certificate cert;
  load(cert, makeCertificate(profile));
  std::vector<std::u16string> names = {u"left over"};
  EXPECT_EQ(cert.getSubjectAltNames(names, Certificate::kAltNameEmail),
            (std::vector<std::u16string>{u"J.Smith@example.com", u"js@example.org"}));
  EXPECT_TRUE(cert.getSubjectAltNames(names, 0).empty());
  EXPECT_TRUE(cert.getSubjectAltNames(names, 2).empty());
}

TEST(CertificateAltNames, NoExtensionGivesNone) {
  Certificate cert;
  load(cert, makeCertificate(CertProfile{}));
  std::vector<std::u16string> names;
  EXPECT_TRUE(cert.getSubjectAltNames(names, Certificate::kAltNameEmail).empty());
}

TEST(CertificateMove, TargetTakesTheCertificate) {
  CertProfile a;
  a.commonName = "A";
  CertProfile b;
  b.commonName = "B";
  Certificate source;
  Certificate target;
  load(source, makeCertificate(a));
  load(target, makeCertificate(b));
  source.moveTo(target);
  SecureBuffer dn;
  ASSERT_TRUE(target.getSubjectDN(dn));
  EXPECT_EQ(dn.toString(), "CN=A");
  EXPECT_THROW(source.getSubjectDN(dn), vyr::zph::base::AuthCertNotFound);
  target.moveTo(target);
  ASSERT_TRUE(target.getSubjectDN(dn)) << "a move onto itself keeps the certificate";
}

TEST(CertificateEmpty, EveryOperationRaises9414) {
  Certificate cert;
  Certificate target;
  SecureBuffer out;
  std::vector<std::u16string> names;
  auto expect9414 = [](auto&& operation) {
    try {
      operation();
      ADD_FAILURE() << "no exception";
    } catch (const vyr::zph::base::AuthCertNotFound& e) {
      EXPECT_EQ(e.getErrorCode(), 9414u);
      EXPECT_STREQ(e.what(), "Object does not hold a certificate");
    }
  };
  expect9414([&] { cert.saveDer(out); });
  expect9414([&] { cert.notBefore(); });
  expect9414([&] { cert.isValidNow(); });
  expect9414([&] { cert.getSerialNumber(out); });
  expect9414([&] { cert.getPublicKey(out); });
  expect9414([&] { cert.getSubjectDN(out); });
  expect9414([&] { cert.hasKeyUsage(0x20); });
  expect9414([&] { cert.getSubjectAltNames(names, 1); });
  expect9414([&] { cert.moveTo(target); });
}

}  // namespace
