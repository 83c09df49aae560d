#include "OsTokenInit.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "TextBytes.h"

namespace zph::server {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

channel::InitTokenProtobuf wrap(const channel::InitTokenProtobuf& request,
                                const channel::InitOsTokenResponse& response) {
  channel::InitTokenProtobuf envelope;
  envelope.set_version(request.version());
  envelope.set_serialnumber(0);
  envelope.set_payload(response.SerializePartialAsString());
  return envelope;
}

}  // namespace

bool make_rsa_key_pair(std::string& public_der, SecretBytes& private_der) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_RSA_gen(2048));
  if (!key) return false;
  unsigned char* out = nullptr;
  int length = i2d_PublicKey(key.get(), &out);
  if (length <= 0) return false;
  public_der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(length));
  OPENSSL_free(out);
  out = nullptr;
  length = i2d_PrivateKey(key.get(), &out);
  if (length <= 0) return false;
  private_der = SecretBytes(out, static_cast<size_t>(length));
  OPENSSL_clear_free(out, static_cast<size_t>(length));
  return true;
}

bool rsa_decrypt_pkcs1(const SecretBytes& private_key_der, const std::string& cipher,
                       SecretBytes& plain) {
  const unsigned char* p = private_key_der.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(private_key_der.size())));
  if (!key) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  const auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
  size_t size = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &size, in, cipher.size()) != 1)
    return false;
  SecretBytes out(size);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &size, in, cipher.size()) != 1) return false;
  plain = SecretBytes(out.data(), size);
  return true;
}

bool rsa_encrypt_pkcs1(const std::string& public_key_der, const SecretBytes& plain,
                       std::string& cipher, int& bits) {
  const auto* p = reinterpret_cast<const unsigned char*>(public_key_der.data());
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(public_key_der.size())));
  if (!key) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t size = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &size, plain.data(), plain.size()) != 1)
    return false;
  cipher.assign(size, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &size,
                       plain.data(), plain.size()) != 1)
    return false;
  cipher.resize(size);
  bits = EVP_PKEY_get_bits(key.get());
  return true;
}

channel::InitTokenProtobuf OsTokenInit::refusal(const std::string& payload,
                                                const std::string& text) {
  channel::InitTokenProtobuf request;
  channel::InitOsTokenRequest inner;
  request.ParsePartialFromString(payload);
  inner.ParsePartialFromString(request.payload());
  channel::InitOsTokenResponse response;
  response.set_isauthsuccess(false);
  response.set_statusmessage(text);
  response.set_directoryid(inner.directoryid());
  return wrap(request, response);
}

channel::InitTokenProtobuf OsTokenInit::answer(const std::string& payload) {
  channel::InitTokenProtobuf request;
  channel::InitOsTokenRequest inner;
  if (!request.ParsePartialFromString(payload) || !request.has_payload() ||
      !inner.ParsePartialFromString(request.payload()) || !inner.has_directoryid() ||
      !inner.has_localpublickey())
    return refusal(payload, "The OS token request does not parse.");
  const std::string& id = inner.directoryid();
  const auto user = store_.user(id);
  if (!user) return refusal(payload, "The user is not known to the server.");
  const auto logon = utf8_to_utf16le(inner.username());
  std::string domain, account;
  if (!logon || !split_logon_utf16le(*logon, domain, account) ||
      domain != user->userinternalnetbiosserverid() || account != user->samaccountname())
    return refusal(payload, "The user name does not belong to the directory id.");
  if (inner.has_encrypteddata()) {
    // The directory password, encrypted under the server's public key as the policy hands it
    // out: UTF-16LE, as many units as originalDataSize says.
    const auto server_key = store_.server_private_key();
    SecretBytes password;
    const channel::EncryptedData& sent = inner.encrypteddata();
    if (!server_key || !rsa_decrypt_pkcs1(*server_key, sent.data(), password) ||
        sent.originaldatasize() < 0 ||
        password.size() != static_cast<size_t>(sent.originaldatasize()) * 2)
      return refusal(payload, "The directory password does not open under the server's key.");
    if (!store_.check_directory_password(id, password))
      return refusal(payload, "The directory password is wrong.");
  }
  const auto os_key = store_.os_key(id);
  if (!os_key) return refusal(payload, "No OS token is provisioned for the user.");

  channel::InitOsTokenResponse response;
  std::string cipher;
  int bits = 0;
  if (!rsa_encrypt_pkcs1(inner.localpublickey(), *os_key, cipher, bits))
    return refusal(payload, "The local public key is not a usable RSA public key.");
  response.set_isauthsuccess(true);
  auto* data = response.mutable_protectedoskey();
  data->set_data(cipher);
  data->set_originaldatasize(static_cast<int32_t>(os_key->size()));
  data->set_algorithm(channel::EncryptedData::RSA);
  data->set_keysize(bits);
  response.set_directoryid(id);
  return wrap(request, response);
}

}  // namespace zph::server
