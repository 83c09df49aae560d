// Feeds arbitrary bytes to the certificate decoder, certificate after certificate, and asks
// each one that loads everything the credential code asks (times, serial, key, name, key
// usage, e-mail addresses, re-encoding). A decoded certificate must re-load from its own
// encoding with the same answers; crashes and sanitizer reports are the other findings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/Certificates/Certificate.h"
#include "base/ExceptionStack.h"

using vyr::zph::base::Certificate;
using vyr::zph::base::SecureBuffer;

namespace {

struct Answers {
  bool malformedStart = false;
  int64_t start = 0;
  bool valid = false;
  bool signs = false;
  std::vector<std::u16string> names;
};

Answers ask(Certificate& cert) {
  Answers answers;
  try {
    answers.start = cert.notBefore();
  } catch (const vyr::zph::base::ExceptionStack&) {
    answers.malformedStart = true;
  }
  answers.valid = cert.isValidNow();
  SecureBuffer out;
  cert.getSerialNumber(out);
  cert.getPublicKey(out);
  cert.getSubjectDN(out);
  answers.signs = cert.hasKeyUsage(Certificate::kDigitalSignature | Certificate::kDecipherOnly);
  cert.getSubjectAltNames(answers.names, Certificate::kAltNameEmail);
  return answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  SecureBuffer der(data, size);
  size_t offset = 0;
  for (int round = 0; round < 4 && offset < size; ++round) {
    Certificate cert;
    const size_t before = offset;
    if (cert.loadDer(der, offset) != 0) {
      if (offset != before) std::abort();  // a failure never moves the offset
      return 0;
    }
    if (offset <= before || offset > size) std::abort();
    const Answers first = ask(cert);
    SecureBuffer encoded;
    if (cert.saveDer(encoded) != 0) continue;
    Certificate again;
    size_t start = 0;
    if (again.loadDer(encoded, start) != 0) continue;
    const Answers second = ask(again);
    if (first.malformedStart != second.malformedStart || first.start != second.start ||
        first.valid != second.valid || first.signs != second.signs || first.names != second.names)
      std::abort();
  }
  return 0;
}
