#include "base/Certificates/Certificate.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <memory>

#include "base/Exceptions.h"
#include "base/SystemHelpers.h"
#include "framework/QL_trace.h"

namespace vyr::zph::base {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BitStringFree {
  void operator()(ASN1_BIT_STRING* bits) const { ASN1_BIT_STRING_free(bits); }
};
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

// The error the failure left, or one of our own when OpenSSL recorded none, so that a failure
// never reads as success.
int failureCode(int reason) {
  unsigned long code = ERR_get_error();
  if (code == 0) {
    ERR_raise(ERR_LIB_ASN1, reason);
    code = ERR_get_error();
  }
  ERR_clear_error();
  return static_cast<int>(code);
}

int64_t daysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

bool twoDigits(const unsigned char* text, int& value) {
  if (text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') return false;
  value = (text[0] - '0') * 10 + (text[1] - '0');
  return true;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

Certificate::Certificate() = default;

Certificate::~Certificate() { reset(nullptr); }

void Certificate::reset(X509* certificate) {
  X509_free(m_certificate);
  m_certificate = certificate;
  m_keyUsageKnown = false;
  m_keyUsage = 0;
}

X509* Certificate::held() const {
  if (m_certificate == nullptr)
    throw AuthCertNotFound("Object does not hold a certificate", ZPH_FILE, __LINE__);
  return m_certificate;
}

int Certificate::loadDer(const SecureBuffer& der, size_t& offset) {
  QL_trace(u"vyr::zph::base::Certificate::loadDer", 0);
  reset(nullptr);
  // An offset at or past the end holds no certificate (and an empty buffer has no data).
  if (offset >= der.size()) return failureCode(ASN1_R_NOT_ENOUGH_DATA);
  const size_t left = der.size() - offset;
  const unsigned char* start = der.data() + offset;
  const unsigned char* next = start;
  X509* decoded = d2i_X509(nullptr, &next, left > LONG_MAX ? LONG_MAX : static_cast<long>(left));
  if (decoded == nullptr) return failureCode(ASN1_R_NOT_ENOUGH_DATA);
  ERR_clear_error();
  reset(decoded);
  offset += static_cast<size_t>(next - start);
  return 0;
}

int Certificate::saveDer(SecureBuffer& out) const {
  QL_trace(u"vyr::zph::base::Certificate::saveDer", 0);
  X509* certificate = held();
  unsigned char* encoded = nullptr;
  const int length = i2d_X509(certificate, &encoded);
  if (length <= 0 || encoded == nullptr) {
    OPENSSL_free(encoded);
    return failureCode(ASN1_R_ILLEGAL_OBJECT);
  }
  out.assign(encoded, static_cast<size_t>(length));
  OPENSSL_free(encoded);
  return 0;
}

bool Certificate::timeToUnix(const ASN1_TIME* time, int64_t& seconds) {
  if (time == nullptr) return false;
  const unsigned char* text = ASN1_STRING_get0_data(time);
  const int length = ASN1_STRING_length(time);
  int yearDigits = 0;
  if (ASN1_STRING_type(time) == V_ASN1_UTCTIME)
    yearDigits = 2;
  else if (ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME)
    yearDigits = 4;
  else
    return false;
  // The year, then month, day, hour, minute and second of two digits each; what follows
  // (the "Z") is not read.
  if (text == nullptr || length < yearDigits + 10) return false;
  int year = 0;
  for (int i = 0; i < yearDigits; i += 2) {
    int part = 0;
    if (!twoDigits(text + i, part)) return false;
    year = year * 100 + part;
  }
  if (yearDigits == 2) year += year < 70 ? 2000 : 1900;
  text += yearDigits;
  int fields[5] = {};
  for (int i = 0; i < 5; ++i)
    if (!twoDigits(text + 2 * i, fields[i])) return false;
  const int month = fields[0];
  const int day = fields[1];
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || fields[2] > 23 ||
      fields[3] > 59 || fields[4] > 59)
    return false;
  seconds = daysFromCivil(year, month, day) * 86400 + fields[2] * 3600 + fields[3] * 60 + fields[4];
  return true;
}

int64_t Certificate::notBefore() const {
  QL_trace(u"vyr::zph::base::Certificate::notBefore", 0);
  int64_t seconds = 0;
  if (!timeToUnix(X509_get0_notBefore(held()), seconds))
    throw MalformedData("The certificate's validity start is malformed", ZPH_FILE, __LINE__);
  return seconds;
}

bool Certificate::isValidNow() const {
  QL_trace(u"vyr::zph::base::Certificate::isValidNow", 0);
  X509* certificate = held();
  int64_t from = 0;
  int64_t until = 0;
  if (!timeToUnix(X509_get0_notBefore(certificate), from) ||
      !timeToUnix(X509_get0_notAfter(certificate), until)) {
    QL_trace_message(u"vyr::zph::base::Certificate::isValidNow",
                     u"The certificate's validity period is malformed\n");
    return false;
  }
  int64_t now = currentTimeMillis();
  now = now >= 0 ? now / 1000 : (now - 999) / 1000;
  return from <= now && now <= until;
}

bool Certificate::getSerialNumber(SecureBuffer& out) const {
  QL_trace(u"vyr::zph::base::Certificate::getSerialNumber", 0);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(held());
  if (serial == nullptr || ASN1_STRING_length(serial) <= 0) return false;
  // The content octets as encoded (two's complement, a leading 00 kept), not OpenSSL's
  // magnitude bytes.
  unsigned char* encoded = nullptr;
  const int length = i2d_ASN1_INTEGER(serial, &encoded);
  if (length <= 0 || encoded == nullptr) {
    OPENSSL_free(encoded);
    return false;
  }
  const unsigned char* content = encoded;
  long contentLength = 0;
  int tag = 0;
  int objectClass = 0;
  const int flags = ASN1_get_object(&content, &contentLength, &tag, &objectClass, length);
  const bool ok = (flags & 0x80) == 0 && contentLength > 0;
  if (ok) out.assign(content, static_cast<size_t>(contentLength));
  OPENSSL_free(encoded);
  return ok;
}

bool Certificate::getPublicKey(SecureBuffer& out) const {
  QL_trace(u"vyr::zph::base::Certificate::getPublicKey", 0);
  const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(held());
  if (key == nullptr || ASN1_STRING_length(key) <= 0) return false;
  out.assign(ASN1_STRING_get0_data(key), static_cast<size_t>(ASN1_STRING_length(key)));
  return true;
}

bool Certificate::getSubjectDN(SecureBuffer& out) const {
  QL_trace(u"vyr::zph::base::Certificate::getSubjectDN", 0);
  X509* certificate = held();
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) return false;
  if (X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) < 0)
    return false;
  char* text = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &text);
  if (length <= 0 || text == nullptr) return false;
  out.assign(text, static_cast<size_t>(length));
  return true;
}

bool Certificate::hasKeyUsage(int bits) {
  QL_trace(u"vyr::zph::base::Certificate::hasKeyUsage", 0);
  X509* certificate = held();
  if (!m_keyUsageKnown) {
    std::unique_ptr<ASN1_BIT_STRING, BitStringFree> usage(static_cast<ASN1_BIT_STRING*>(
        X509_get_ext_d2i(certificate, NID_key_usage, nullptr, nullptr)));
    m_keyUsage = 0;
    if (usage) {
      const int length = ASN1_STRING_length(usage.get());
      const unsigned char* data = ASN1_STRING_get0_data(usage.get());
      if (length > 0) m_keyUsage = data[0];
      if (length > 1) m_keyUsage = static_cast<uint16_t>(m_keyUsage | (data[1] << 8));
    }
    ERR_clear_error();
    m_keyUsageKnown = true;
  }
  return (m_keyUsage & bits) != 0;
}

std::vector<std::u16string>& Certificate::getSubjectAltNames(std::vector<std::u16string>& out,
                                                             int type) const {
  QL_trace(u"vyr::zph::base::Certificate::getSubjectAltNames", 0);
  X509* certificate = held();
  out.clear();
  if (type != kAltNameEmail) return out;
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_EMAIL) continue;
    const ASN1_IA5STRING* address = name->d.rfc822Name;
    const unsigned char* bytes = ASN1_STRING_get0_data(address);
    std::u16string wide;
    for (int k = 0; k < ASN1_STRING_length(address); ++k) wide.push_back(bytes[k]);
    out.push_back(std::move(wide));
  }
  return out;
}

void Certificate::moveTo(Certificate& target) {
  QL_trace(u"vyr::zph::base::Certificate::moveTo", 0);
  X509* certificate = held();
  if (&target == this) return;
  m_certificate = nullptr;
  reset(nullptr);
  target.reset(certificate);
}

}  // namespace vyr::zph::base
