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
  // Checking a directory password needs the server's own key pair and the users' directory
  // passwords, which this server does not keep.
  if (inner.has_encrypteddata())
    return refusal(payload, "Directory authentication is not available on this server.");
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
