// zph-certstore: puts a certificate into a certificate store under $ZPH_ROOT.
//   zph-certstore add [--machine] Root|CA FILE     (FILE: DER, or PEM with one certificate)
//   zph-certstore list [--machine] Root|CA
// Without --machine the store is the process user's. Exit status: 0 done, 1 failed,
// 2 bad usage.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/cert_stores.h"

namespace {

using zph::platform::CertStoreLocation;

int usage() {
  std::fprintf(stderr,
               "usage: zph-certstore add [--machine] Root|CA FILE\n"
               "       zph-certstore list [--machine] Root|CA\n");
  return 2;
}

// The file's DER bytes: as they are, or decoded from the first PEM certificate.
bool read_certificate(const char* path, std::vector<unsigned char>& der) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  const std::string text(bytes.begin(), bytes.end());
  if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    der = std::move(bytes);
    return true;
  }
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509* certificate = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (certificate == nullptr) return false;
  unsigned char* encoded = nullptr;
  const int length = i2d_X509(certificate, &encoded);
  X509_free(certificate);
  if (length <= 0) return false;
  der.assign(encoded, encoded + length);
  OPENSSL_free(encoded);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  int next = 2;
  CertStoreLocation location = CertStoreLocation::CurrentUser;
  if (std::strcmp(argv[next], "--machine") == 0) {
    location = CertStoreLocation::LocalMachine;
    ++next;
  }
  if (next >= argc) return usage();
  const std::string store = argv[next++];
  if (store != "Root" && store != "CA") return usage();
  if (command == "add" && next + 1 == argc) {
    std::vector<unsigned char> der;
    if (!read_certificate(argv[next], der) ||
        !zph::platform::add_store_certificate(location, store, der.data(), der.size())) {
      std::fprintf(stderr, "zph-certstore: %s is not one certificate\n", argv[next]);
      return 1;
    }
    return 0;
  }
  if (command == "list" && next == argc) {
    for (const auto& der : zph::platform::store_certificates(location, store)) {
      const unsigned char* p = der.data();
      X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (certificate == nullptr) continue;
      char* name = X509_NAME_oneline(X509_get_subject_name(certificate), nullptr, 0);
      std::printf("%s\n", name != nullptr ? name : "");
      OPENSSL_free(name);
      X509_free(certificate);
    }
    return 0;
  }
  return usage();
}
