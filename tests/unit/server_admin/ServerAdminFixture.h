// The fixture of zph-admin's tests: a store under a root with the crypto module and the vault
// stand-in, the tool's commands, and the client's ways of opening what it wrote.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AdminCommands.h"
#include "TextBytes.h"
#include "auth/TokenPassword.h"
#include "authprovider/PasswordData.h"
#include "platform/registry.h"
#include "proto/PasswordDataProtocolBuffer.pb.h"
#include "unit/key_manager/KeyManagerTestSupport.h"

namespace zph::serveradmin::test {

using server::AdminCommands;
using server::ServerStore;
using vyr::zph::base::SecureBuffer;
namespace records = vyr::zph::user::proto;

inline std::string u16(const std::string& utf8) { return *server::utf8_to_utf16le(utf8); }

struct VaultKey {
  std::string secret;
  std::u16string name;
  std::u16string context;
};

class ServerAdminTest : public keymanager::test::KeyManagerFixture {
 protected:
  void SetUp() override {
    KeyManagerFixture::SetUp();
    store_ = std::make_unique<ServerStore>();
  }
  void TearDown() override {
    store_.reset();
    KeyManagerFixture::TearDown();
  }

  int run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return AdminCommands(*store_).run(args, out_, err_);
  }

  std::string write_file(const std::string& name, const std::string& bytes) {
    const std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // The id zph-admin printed for the user it created.
  std::string create(const std::string& account, const std::vector<std::string>& credential) {
    std::vector<std::string> args = {"create-user",
                                     "--name",
                                     "DOM\\" + account,
                                     "--dn",
                                     "CN=" + account + ",DC=dom",
                                     "--mail",
                                     account + "@dom.example"};
    args.insert(args.end(), credential.begin(), credential.end());
    EXPECT_EQ(run(args), 0) << err_.str();
    const std::string prefix = "created user ";
    EXPECT_EQ(out_.str().rfind(prefix, 0), 0u) << out_.str();
    std::string id = out_.str().substr(prefix.size());
    if (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }

  std::string assign(const std::string& id, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"assign-key", "--user", id};
    args.insert(args.end(), more.begin(), more.end());
    EXPECT_EQ(run(args), 0) << err_.str();
    const std::string prefix = "assigned key ";
    EXPECT_EQ(out_.str().rfind(prefix, 0), 0u) << out_.str();
    return out_.str().substr(prefix.size(), 38);
  }

  records::ZPHPasswordTokenRecord token(const std::string& id) {
    auto t = store_->password(u16(id));
    EXPECT_TRUE(t.has_value());
    return t.value_or(records::ZPHPasswordTokenRecord());
  }

  static com::varnok::zph::protocolBuffers::PasswordData password_data(
      const records::ZPHPasswordTokenRecord& t) {
    com::varnok::zph::protocolBuffers::PasswordData data;
    EXPECT_TRUE(data.ParseFromString(t.data()));
    return data;
  }

  // What the client's password control does: the intermediate key from the envelope.
  static SecureBuffer unwrap(const records::ZPHPasswordTokenRecord& t, const char16_t* password) {
    vyr::zph::authprovider::PasswordData data;
    data.fromProtobuf(password_data(t));
    SecureBuffer key;
    vyr::zph::auth::TokenPassword(vyr::zph::auth::TokenParams{})
        .unwrap(QL_string(password), data.getEnvelope(), key);
    return key;
  }

  // The client's logon: unwrap, load the token's keys; the vault's keys by GUID.
  std::map<std::string, VaultKey> logon(const records::ZPHPasswordTokenRecord& t,
                                        const char16_t* password) {
    SecureBuffer key = unwrap(t, password);
    EXPECT_EQ(key.size(), 32u);
    EXPECT_TRUE(manager_.loadKeys(key, t.wrappedkeys(), 1));
    return vault_contents();
  }

  static std::map<std::string, VaultKey> vault_contents() {
    JX_encryption_keys keys;
    EXPECT_EQ(NK_vault_driver_com().save_bkeys(keys), 0);
    std::map<std::string, VaultKey> out;
    for (const JX_encryption_key& key : keys) {
      const uint8_t* secret = nullptr;
      unsigned length = 0;
      const WCHAR* name = u"";
      const JX_key_id* id = nullptr;
      const WCHAR* context = u"";
      EXPECT_TRUE(key.get_secret(&secret, &length));
      key.get_name(&name);
      if (key.get_key_id(&id)) id->get_key_context(&context);
      out[QL_guid(key.get_guid()).str()] = {
          std::string(reinterpret_cast<const char*>(secret), length), name, context};
    }
    return out;
  }

  void set_initial_password_setting(const char16_t* value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Varnok\\ZPH\\Settings", 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD size = static_cast<DWORD>((std::char_traits<char16_t>::length(value) + 1) * 2);
    ASSERT_EQ(RegSetValueExW(key, u"InitialPassword", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(value), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  std::unique_ptr<ServerStore> store_;
  std::ostringstream out_, err_;
};

}  // namespace zph::serveradmin::test
