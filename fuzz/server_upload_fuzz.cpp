// Feeds arbitrary bytes to the management-server stand-in as a client's request payloads:
// the user-list request, the updates a client uploads, the smartcard registration and the
// OS-token initialisation, each against a real store. Beside those, the card's certificate
// alone (DER, or PEM where the administration takes it) through the registration's checks,
// and as the certificate of a registration request of a provisioned user. The first byte
// picks the request. A refusal is an answer or a std::exception, as the daemon takes it.
// Every input starts from the same store: a copy of one made before the first.
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "CardCertificate.h"
#include "CardRegistration.h"
#include "FuzzInput.h"
#include "OsTokenInit.h"
#include "UserExchange.h"
#include "server/ServerStore.h"

namespace server = zph::server;
namespace records = zph::server::records;

namespace {

std::string u16(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

const std::string& userId() {
  static const std::string id = u16(u"{id-1}");
  return id;
}

// A self-signed certificate of a 2048-bit RSA key with the user's mail address.
std::string cardCertificateDer() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) std::abort();
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x1234);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Card Issuer"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "email:alice@dom.example");
  if (san == nullptr) std::abort();
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) std::abort();
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  if (n <= 0) std::abort();
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The store every input starts from: a user with all three tokens, the smartcard token's key
// held here, one card registered for the user, and the server's key pair made.
void makeTemplate(const std::string& path) {
  server::ServerStore store(path);
  records::ZPHUsersRecord user;
  user.set_directoryid(userId());
  user.set_samaccountname(u16(u"alice"));
  user.set_userinternalnetbiosserverid(u16(u"DOM"));
  user.set_userdn(u16(u"CN=alice,DC=dom"));
  user.set_mail(u16(u"alice@dom.example"));
  user.set_displayname(u16(u"User alice"));
  user.set_tstamp(1000);
  user.set_version(u16(u"1.0"));
  user.set_crc(7);
  store.put_user(user);

  records::ZPHPasswordTokenRecord password;
  password.set_autoid(11);
  password.set_data(std::string("envelope\0bytes", 14));
  password.set_failedattempts(0);
  password.set_state(1);
  password.set_timeout(false);
  password.set_directoryid(userId());
  password.set_tstamp(2000);
  password.set_version(u16(u"1.0"));
  password.set_crc(1);
  store.put_password(password);

  const server::CardCertificate card(cardCertificateDer());
  const int32_t certId = server::put_card_certificate(store, card, u16(u"1.0"));
  store.register_certificate(userId(), certId);

  records::ZPHSmartcardPKITokenRecord smartcard;
  smartcard.set_autoid(12);
  smartcard.set_authdata("auth-data");
  smartcard.set_failedattempts(0);
  smartcard.set_state(server::kSmartcardStateUnregistered);
  smartcard.set_timeout(true);
  smartcard.set_timeoutperiod(30);
  smartcard.set_directoryid(userId());
  smartcard.set_wrappedkeys("sc-wrapped");
  smartcard.set_rwrappedkeys("sc-recovery-wrapped");
  smartcard.set_certid(certId);
  smartcard.set_useraction(0);
  smartcard.set_tstamp(4000);
  smartcard.set_version(u16(u"1.0"));
  smartcard.set_crc(2);
  store.put_smartcard(smartcard);
  const std::string key(32, '\x21');
  store.put_intermediate_key(userId(), server::kSmartcardTokenType,
                             server::SecretBytes(key.data(), key.size()));

  records::ZPHOSTokenRecord os;
  os.set_autoid(13);
  os.set_directoryid(userId());
  os.set_tstamp(5000);
  os.set_version(u16(u"1.0"));
  store.put_os_token(os, server::SecretBytes("k", 1));
  store.server_public_key();
}

std::string& templatePath() {
  static std::string path;
  return path;
}

std::string& workPath() {
  static std::string path;
  return path;
}

// The template's bytes, read once.
std::string& storeTemplate() {
  static std::string bytes;
  return bytes;
}

// The fuzzer's timer signal interrupts std::filesystem::copy_file's in-kernel copy, which then
// gives up with EINTR; so the copy is written here, each call retried.
void writeStore(const std::string& path, const std::string& bytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) std::abort();
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    at += static_cast<size_t>(n);
  }
  while (::close(fd) != 0 && errno == EINTR) {
  }
}

void registration(server::ServerStore& store, const std::string& certificate) {
  records::ZPHInitSmartcardRequest request;
  request.set_logonname(u16(u"DOM\\alice"));
  request.set_certificate(certificate);
  server::UserExchange(store).init_smartcard(request.SerializeAsString());
}

// The administration's path: the bytes as a certificate, its standing for the user, and its
// row when it may be bound.
void certificate(server::ServerStore& store, const std::string& bytes) {
  std::unique_ptr<server::CardCertificate> card;
  try {
    card = std::make_unique<server::CardCertificate>(bytes, true);
  } catch (const std::invalid_argument&) {
    return;
  }
  // The DER kept is the certificate itself: read again, it is the same.
  const server::CardCertificate again(card->der());
  if (again.der() != card->der() || again.issuer() != card->issuer() ||
      again.serial_number() != card->serial_number())
    std::abort();
  const server::CardStanding standing = server::card_standing(store, userId(), *card);
  if (standing == server::CardStanding::Registered || standing == server::CardStanding::SharesMail)
    server::put_card_certificate(store, *card, u16(u"1.0"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zph_fuzz::makeRoot();
  const std::filesystem::path folder =
      std::filesystem::path(server::ServerStore::default_path()).parent_path();
  templatePath() = (folder / "template.db").string();
  workPath() = server::ServerStore::default_path();
  makeTemplate(templatePath());
  std::ifstream in(templatePath(), std::ios::binary);
  storeTemplate().assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in || storeTemplate().empty()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  writeStore(workPath(), storeTemplate());
  server::ServerStore store(workPath());
  const std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 6) {
      case 0:
        server::UserExchange(store).answer_user_list(payload);
        break;
      case 1:
        server::UserExchange(store).accept_updates(payload);
        break;
      case 2:
        server::UserExchange(store).init_smartcard(payload);
        break;
      case 3:
        server::OsTokenInit(store).answer(payload);
        break;
      case 4:
        registration(store, payload);
        break;
      default:
        certificate(store, payload);
        break;
    }
  } catch (const std::exception&) {
  }
  return 0;
}
