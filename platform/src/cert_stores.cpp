#include <openssl/sha.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cert_internal.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/identity.h"
#include "platform/settings.h"

namespace zph::platform {

namespace {

bool known_store(const std::string& store) { return store == "Root" || store == "CA"; }

std::string store_folder(CertStoreLocation location, const std::string& store) {
  if (location == CertStoreLocation::LocalMachine)
    return root_subdir("certstores/LocalMachine/" + store);
  return root_subdir("certstores/CurrentUser/" + utf16_to_utf8(process_sid()) + "/" + store);
}

bool is_one_certificate(const void* der, size_t length) {
  if (der == nullptr || length == 0 || length > 1 << 20) return false;
  const unsigned char* next = static_cast<const unsigned char*>(der);
  X509* certificate = d2i_X509(nullptr, &next, static_cast<long>(length));
  const bool whole =
      certificate != nullptr && next == static_cast<const unsigned char*>(der) + length;
  X509_free(certificate);
  return whole;
}

}  // namespace

bool add_store_certificate(CertStoreLocation location, const std::string& store, const void* der,
                           size_t length) {
  if (!known_store(store) || !is_one_certificate(der, length)) return false;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(static_cast<const unsigned char*>(der), length, digest);
  static const char kHex[] = "0123456789abcdef";
  std::string name;
  for (unsigned char b : digest) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 15]);
  }
  const std::string folder = store_folder(location, store);
  const std::string path = folder + "/" + name + ".der";
  const std::string temporary = path + ".tmp" + std::to_string(getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(der), static_cast<std::streamsize>(length));
    if (!out) return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  return !error;
}

bool add_trusted_ca(const void* der, size_t length) {
  return add_store_certificate(CertStoreLocation::CurrentUser, "Root", der, length);
}

std::vector<std::vector<BYTE>> store_certificates(CertStoreLocation location,
                                                  const std::string& store) {
  std::vector<std::vector<BYTE>> out;
  if (!known_store(store)) return out;
  std::error_code error;
  std::vector<std::filesystem::path> files;
  for (const auto& entry :
       std::filesystem::directory_iterator(store_folder(location, store), error))
    if (entry.path().extension() == ".der") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::vector<BYTE> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (is_one_certificate(bytes.data(), bytes.size())) out.push_back(std::move(bytes));
  }
  return out;
}

namespace certs {

X509Stack load_store(const char* store, bool user) {
  X509Stack stack(sk_X509_new_null());
  std::vector<CertStoreLocation> locations = {CertStoreLocation::LocalMachine};
  if (user) locations.push_back(CertStoreLocation::CurrentUser);
  for (CertStoreLocation location : locations) {
    for (const std::vector<BYTE>& der : store_certificates(location, store)) {
      const unsigned char* next = der.data();
      X509* certificate = d2i_X509(nullptr, &next, static_cast<long>(der.size()));
      if (certificate != nullptr && sk_X509_push(stack.get(), certificate) <= 0)
        X509_free(certificate);
    }
  }
  return stack;
}

X509StorePtr trust_store(bool user, int64_t unix_seconds) {
  X509StorePtr store(X509_STORE_new());
  if (!store) return store;
  X509Stack anchors = load_store("Root", user);
  for (int i = 0; i < sk_X509_num(anchors.get()); ++i)
    X509_STORE_add_cert(store.get(), sk_X509_value(anchors.get(), i));
  X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), static_cast<time_t>(unix_seconds));
  return store;
}

int64_t now_seconds() {
  const int64_t ms = clock().unix_time_ms();
  return ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
}

}  // namespace certs

}  // namespace zph::platform
