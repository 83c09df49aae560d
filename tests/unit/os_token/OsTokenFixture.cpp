#include "unit/os_token/OsTokenFixture.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include "CryptoModuleInstaller.h"
#include "authprovider/UserDataControl.h"
#include "authprovider/UserHint.h"
#include "base/Context.h"
#include "base/Exceptions.h"
#include "clients/Crypto_lib.h"
#include "platform/dpapi.h"
#include "proto/UserProtocolBuffer.pb.h"
#include "user/SqlHelpers.h"
#include "user/UserService.h"

namespace ostoken_test {

namespace {

constexpr char16_t kCryptoDir[] = u"C:\\Program Files\\Varnok\\Crypto";

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

template <typename Encode>
std::string der(EVP_PKEY* key, Encode encode) {
  unsigned char* out = nullptr;
  const int length = encode(key, &out);
  std::string bytes(reinterpret_cast<char*>(out), length > 0 ? length : 0);
  OPENSSL_free(out);
  return bytes;
}

RsaPair makePair() {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_RSA_gen(2048));
  RsaPair pair;
  pair.publicDer =
      der(key.get(), [](EVP_PKEY* k, unsigned char** p) { return i2d_PublicKey(k, p); });
  pair.privateDer =
      der(key.get(), [](EVP_PKEY* k, unsigned char** p) { return i2d_PrivateKey(k, p); });
  return pair;
}

std::u16string text(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The text of the request's parameter element; "" without one.
std::u16string parameter(const std::u16string& request, const std::u16string& name) {
  const std::u16string mark = u"name=\"" + name + u"\">";
  const size_t start = request.find(mark);
  if (start == std::u16string::npos) return u"";
  const size_t end = request.find(u'<', start + mark.size());
  return request.substr(start + mark.size(), end - start - mark.size());
}

std::string payloadOf(const std::u16string& request) {
  const size_t start = request.find(u"data=\"", request.find(u"name=\"payload\""));
  if (start == std::u16string::npos) return "";
  const size_t end = request.find(u'"', start + 6);
  const QL_string base64(request.substr(start + 6, end - start - 6).c_str());
  uint8_t* bytes = nullptr;
  unsigned length = 0;
  if (!base64.base64_to_bytes(&bytes, &length, 0)) return "";
  std::string out(reinterpret_cast<char*>(bytes), length);
  QL_free_bytes(bytes, length);
  return out;
}

std::unique_ptr<vyr::zph::user::UserService> service() {
  return std::make_unique<vyr::zph::user::UserService>(std::make_shared<vyr::zph::base::Context>());
}

}  // namespace

const RsaPair& localPair() {
  static const RsaPair pair = makePair();
  return pair;
}

const RsaPair& serverPair() {
  static const RsaPair pair = makePair();
  return pair;
}

const RsaPair& strangerPair() {
  static const RsaPair pair = makePair();
  return pair;
}

std::string rsaEncrypt(const std::string& publicDer, const std::string& plain) {
  const auto* p = reinterpret_cast<const unsigned char*>(publicDer.data());
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(publicDer.size())));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t size = 0;
  EVP_PKEY_encrypt_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  EVP_PKEY_encrypt(ctx.get(), nullptr, &size, in, plain.size());
  std::string out(size, '\0');
  EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size, in,
                   plain.size());
  out.resize(size);
  return out;
}

std::string rsaDecrypt(const std::string& privateDer, const std::string& cipher) {
  const auto* p = reinterpret_cast<const unsigned char*>(privateDer.data());
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(privateDer.size())));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t size = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &size, in, cipher.size()) != 1)
    return "";
  std::string out(size, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size, in,
                       cipher.size()) != 1)
    return "";
  out.resize(size);
  return out;
}

std::string u16le(const std::u16string& value) { return vyr::zph::user::wideToUtf16Bytes(value); }

std::string osKey() {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(0x40 + i));
  return key;
}

std::string protectFor(const std::string& bytes, const std::u16string& directoryId) {
  std::string in = bytes;
  std::string entropyBytes = u16le(directoryId);
  DATA_BLOB input{static_cast<DWORD>(in.size()), reinterpret_cast<BYTE*>(in.data())};
  DATA_BLOB entropy{static_cast<DWORD>(entropyBytes.size()),
                    reinterpret_cast<BYTE*>(entropyBytes.data())};
  DATA_BLOB out{};
  if (!CryptProtectData(&input, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &out))
    return "";
  std::string blob(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return blob;
}

bool LdapDialog::getLDAPpassword(vyr::zph::authprovider::UserDataControl*) {
  ++asked;
  return shows;
}

bool LdapDialog::getLDAPpasswordResponse(QL_string& out) {
  if (!answers) return false;
  out = password.c_str();
  return true;
}

int LdapDialog::chooseCredential(vyr::zph::ui::Credentials&, vyr::zph::ui::CREDENTIAL) {
  other("chooseCredential");
  return -1;
}

void FailingAudit::sendEvent(int eventId, int severity, const std::u16string& table,
                             std::map<std::u16string, std::u16string>& fields) {
  if (eventId == m_failing)
    throw vyr::zph::audit::AuditEventFailed("The agent is gone.", ZPH_FILE, __LINE__);
  AuditEventManager::sendEvent(eventId, severity, table, fields);
}

void OsTokenTest::SetUp() {
  CoreClientTest::SetUp();
  unsetenv("ZPH_FAKE_CRYPTO_MODE");
  Crypto_lib::forget_module_for_testing();
  zph::cryptomodule::CryptoModuleInstaller().install_registered(kCryptoDir, false);
  core_ = std::make_unique<core_test::CraftedCore>();
  const QL_string pub(reinterpret_cast<const uint8_t*>(localPair().publicDer.data()),
                      static_cast<unsigned>(localPair().publicDer.size()), 0);
  const QL_string priv(reinterpret_cast<const uint8_t*>(localPair().privateDer.data()),
                       static_cast<unsigned>(localPair().privateDer.size()), 0);
  core_->answer_for(u"generate_asym_keypair",
                    core_test::scrambled(std::u16string(u"<?xml version=\"1.0\"?>\r\n"
                                                        u"<asymKkeyPair><publicKey value=\"") +
                                         pub.wstr() + u"\"></publicKey><privateKey value=\"" +
                                         priv.wstr() + u"\"></privateKey></asymKkeyPair>\r\n"));
  core_->answer_for(u"dc_request", core_test::null_reply(0));
  core_->answer_for(u"send_zq_event", core_test::null_reply(0));
  answerPolicies(false, "");
}

void OsTokenTest::TearDown() {
  core_.reset();
  Crypto_lib::forget_module_for_testing();
  CoreClientTest::TearDown();
}

void OsTokenTest::answerPolicies(bool directoryAuthentication, const std::string& serverKey) {
  std::u16string document =
      u"<?xml version=\"1.0\"?>\r\n<policies><enable_AD_authentication_for_OS_token>";
  document += directoryAuthentication ? u"true" : u"false";
  document += u"</enable_AD_authentication_for_OS_token>";
  if (!serverKey.empty())
    document += u"<zph_kiv_public_key>" + text(serverKey) + u"</zph_kiv_public_key>";
  document += u"</policies>\r\n";
  core_->answer_for(u"get_policies", core_test::scrambled(document));
}

void OsTokenTest::storeUser() {
  namespace records = vyr::zph::user::proto;
  records::ZPHUserSyncRecordList list;
  records::ZPHUserSyncRecord* record = list.add_items();
  record->set_directoryid(u16le(kId));
  records::ZPHUsersRecord* user = record->mutable_user();
  user->set_directoryid(u16le(kId));
  user->set_samaccountname(u16le(u"alice"));
  user->set_userinternalnetbiosserverid(u16le(u"DOM"));
  user->set_userdn(u16le(u"CN=alice,DC=dom"));
  user->set_mail(u16le(u"alice@dom.example"));
  user->set_displayname(u16le(u"Alice"));
  user->set_tstamp(1000);
  records::ZPHOSTokenRecord* token = record->mutable_ostoken();
  token->set_autoid(31);
  token->set_directoryid(u16le(kId));
  token->set_wrappedkeys("os-wrapped-keys");
  token->set_tstamp(1000);
  token->set_version(u16le(u"1.0"));
  token->set_crc(4);
  records::ZPHKeyAssignmentsRecord* assignment = record->add_keyassignments();
  assignment->set_autoid(41);
  assignment->set_directoryid(u16le(kId));
  assignment->set_keyguid(u16le(u"{6A1F0000-0000-0000-0000-0000000000C1}"));
  assignment->set_tokentype(3);
  assignment->set_tokenmake(0);
  service()->updateUsers(list);
}

std::string OsTokenTest::column(const std::string& name) {
  auto rows = service()->getConnection()->exec(
      "SELECT [" + name + "] FROM [ZPHOSToken] WHERE [DirectoryId]='" +
      vyr::zph::user::base64Encode(std::u16string(kId)) + "';");
  if (rows->size() == 0) return "<no row>";
  return vyr::zph::user::base64Decode(rows->getColumn(0, rows->next()));
}

void OsTokenTest::setColumn(const std::string& name, const std::string& bytes) {
  ASSERT_TRUE(service()->update_os_token(u16le(kId), name, bytes));
}

void OsTokenTest::storeServerAnswer(const std::string& publicDer, const std::string& key) {
  channel::EncryptedData data;
  data.set_data(rsaEncrypt(publicDer, key));
  data.set_originaldatasize(static_cast<int32_t>(key.size()));
  data.set_algorithm(channel::EncryptedData::RSA);
  data.set_keysize(2048);
  ASSERT_TRUE(service()->add_ikey_to_os_token(u16le(kId), data));
}

UserDataRecords& OsTokenTest::load() {
  EXPECT_EQ(
      records_.loadUserData(
          vyr::zph::authprovider::UserDataControl::kLoadLocal,
          vyr::zph::authprovider::UserHint(vyr::zph::authprovider::Hint_UUID, kId), true, nullptr),
      0);
  return records_;
}

std::vector<SentRequest> OsTokenTest::sentRequests() {
  std::vector<SentRequest> out;
  for (const std::u16string& request : core_->requests_of(u"dc_request")) {
    SentRequest sent;
    sent.messageId = parameter(request, u"message_id");
    sent.protobufType = parameter(request, u"protobuf_type");
    sent.eventName = parameter(request, u"event_name");
    EXPECT_TRUE(sent.envelope.ParseFromString(payloadOf(request)));
    EXPECT_TRUE(sent.request.ParseFromString(sent.envelope.payload()));
    out.push_back(std::move(sent));
  }
  return out;
}

std::vector<AuditedEvent> OsTokenTest::audited() {
  std::vector<AuditedEvent> out;
  for (const std::u16string& request : core_->requests_of(u"send_zq_event")) {
    AuditedEvent event;
    const std::u16string id = parameter(request, u"event");
    const std::u16string severity = parameter(request, u"severity");
    event.id = std::stoi(std::string(id.begin(), id.end()));
    event.severity = std::stoi(std::string(severity.begin(), severity.end()));
    event.table = parameter(request, u"table");
    event.tokenType = parameter(request, u"TokenType");
    event.directoryId = parameter(request, u"DirectoryId");
    out.push_back(event);
  }
  return out;
}

}  // namespace ostoken_test
