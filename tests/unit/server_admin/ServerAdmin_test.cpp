// zph-admin's users and keys, opened the way the client opens them at logon: the password
// token's envelope with the password, then the wrapped keys with the intermediate key through
// the key manager into the vault.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "AdminCommands.h"
#include "Provisioning.h"
#include "ServerAdminFixture.h"
#include "TextBytes.h"
#include "UserExchange.h"
#include "WrappedKeyList.h"
#include "auth/TokenPassword.h"
#include "authprovider/PasswordData.h"
#include "base/ExceptionStack.h"
#include "platform/registry.h"
#include "proto/PasswordDataProtocolBuffer.pb.h"
#include "unit/key_manager/KeyManagerTestSupport.h"
#include "user/SqlHelpers.h"

namespace zph::serveradmin::test {
namespace {

const std::string kPasswordText = "Sommer-2026 \xC3\xA4";  // UTF-8 in the file
const char16_t* const kPassword = u"Sommer-2026 \u00E4";

TEST_F(ServerAdminTest, TheClientOpensTheTokenAndLoadsTheAssignedKeys) {
  const std::string password_file = write_file("pw", kPasswordText + "\n");
  const std::string id = create("alice", {"--password-file", password_file});

  const auto user = store_->user(u16(id));
  ASSERT_TRUE(user);
  EXPECT_EQ(server::utf16le_to_utf8(user->samaccountname()), "alice");
  EXPECT_EQ(server::utf16le_to_utf8(user->userinternalnetbiosserverid()), "DOM");
  EXPECT_EQ(server::utf16le_to_utf8(user->userdn()), "CN=alice,DC=dom");
  EXPECT_EQ(server::utf16le_to_utf8(user->mail()), "alice@dom.example");
  EXPECT_NE(user->tstamp(), 0);
  const auto created = token(id);
  EXPECT_EQ(created.state(), server::kTokenStateIssued);
  EXPECT_EQ(created.useraction() & 1, 0);
  const auto data = password_data(created);
  EXPECT_NE(data.lastchangeddatetime(), 0);
  EXPECT_EQ(data.iterations(), 10000);
  EXPECT_EQ(data.salt().size(), 32u);
  EXPECT_EQ(data.iv().size(), 16u);

  const std::string given(32, '\x3C');
  const std::string first =
      assign(id, {"--key-id", "9670bf2b-dab0-4198-1122-334455667701", "--name", "Finance \xC3\xA4",
                  "--secret-file", write_file("secret", given), "--user-key"});
  EXPECT_EQ(first, "{9670BF2B-DAB0-4198-1122-334455667701}");
  const std::string second = assign(id);
  EXPECT_GT(token(id).tstamp(), created.tstamp());

  const auto assignments = store_->key_assignments(u16(id));
  ASSERT_EQ(assignments.size(), 2u);
  EXPECT_EQ(assignments[0].keyguid(), u16(first));
  EXPECT_EQ(assignments[1].keyguid(), u16(second));
  EXPECT_EQ(assignments[0].tokentype(), 1);

  const auto vault = logon(token(id), kPassword);
  ASSERT_EQ(vault.size(), 2u);
  EXPECT_EQ(vault.at(first).secret, given);
  EXPECT_EQ(vault.at(first).name, u"Finance \u00E4");
  EXPECT_EQ(vault.at(first).context, u"1");
  EXPECT_EQ(vault.at(second).secret.size(), 32u);
  EXPECT_NE(vault.at(second).secret, given);
  EXPECT_NE(vault.at(second).secret, std::string(32, '\0'));

  // Nothing zph-admin printed holds a secret.
  ASSERT_EQ(run({"show", id}), 0);
  EXPECT_EQ(out_.str().find("Sommer"), std::string::npos);
  EXPECT_EQ(out_.str().find(given), std::string::npos);
  EXPECT_THROW(unwrap(token(id), u"Sommer-2026 a"), vyr::zph::base::ExceptionStack);
}

// The OS token: its keys open under the OS key, which the server hands the client at the
// OS-token initialisation; a key shared with the password token keeps its secret.
TEST_F(ServerAdminTest, TheOsTokensKeysOpenUnderItsOsKey) {
  const std::string id = create("carol", {"--password-file", write_file("pw", "carol-pass")});
  const std::string shared = assign(id);
  const std::string os_key(32, '\x5A');
  ASSERT_EQ(run({"os-token", "--user", id, "--os-key-file", write_file("oskey", os_key)}), 0)
      << err_.str();
  EXPECT_EQ(run({"os-token", "--user", id}), 1);
  EXPECT_NE(err_.str().find("has an OS token"), std::string::npos);
  const std::string own = assign(id, {"--token", "os"});
  const std::string both = assign(id, {"--token", "os", "--key-id", shared});
  EXPECT_EQ(both, shared);

  const auto token = store_->os_token(u16(id));
  ASSERT_TRUE(token);
  const auto kept = store_->os_key(u16(id));
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept->data()), kept->size()), os_key);
  SecureBuffer key(os_key.data(), os_key.size());
  ASSERT_TRUE(manager_.loadKeys(key, token->wrappedkeys(), 3));
  const auto vault = vault_contents();
  ASSERT_EQ(vault.size(), 2u);
  EXPECT_EQ(vault.at(own).secret.size(), 32u);
  const auto password_vault = logon(this->token(id), u"carol-pass");
  EXPECT_EQ(password_vault.at(shared).secret, vault.at(shared).secret);

  int os_assignments = 0;
  for (const auto& a : store_->key_assignments(u16(id))) os_assignments += a.tokentype() == 3;
  EXPECT_EQ(os_assignments, 2);
  ASSERT_EQ(run({"revoke-key", "--user", id, "--key-id", own, "--token", "os"}), 0) << err_.str();
  EXPECT_EQ(
      server::WrappedKeyList::parse(store_->os_token(u16(id))->wrappedkeys()).message().key_size(),
      1);
  EXPECT_GT(store_->os_token(u16(id))->tstamp(), token->tstamp());
  EXPECT_EQ(run({"assign-key", "--user", id, "--token", "card"}), 2);
}

TEST_F(ServerAdminTest, TheDirectoryPasswordAndTheServerKeyForThePolicy) {
  const std::string id = create("dave", {"--password-file", write_file("pw", "dave-pass")});
  ASSERT_EQ(run({"directory-password", "--user", id, "--password-file",
                 write_file("dir", "Dir#Pass1\n")}),
            0)
      << err_.str();
  EXPECT_EQ(out_.str().find("Dir#Pass1"), std::string::npos);
  const std::string right = u16("Dir#Pass1");
  const std::string wrong = u16("Dir#Pass1\n");
  EXPECT_TRUE(
      store_->check_directory_password(u16(id), server::SecretBytes(right.data(), right.size())));
  EXPECT_FALSE(
      store_->check_directory_password(u16(id), server::SecretBytes(wrong.data(), wrong.size())));
  EXPECT_EQ(
      run({"directory-password", "--user", "{nobody}", "--password-file", write_file("dir2", "x")}),
      1);

  ASSERT_EQ(run({"server-key"}), 0);
  std::string printed = out_.str();
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed.back(), '\n');
  printed.pop_back();
  EXPECT_EQ(printed.find('\n'), std::string::npos);
  EXPECT_EQ(vyr::zph::user::base64Decode(printed), store_->server_public_key());
}

TEST_F(ServerAdminTest, ARevokedKeyLeavesTheNextExchange) {
  const std::string id = create("bob", {"--password-file", write_file("pw", "bob-pass")});
  const std::string kept = assign(id);
  const std::string revoked = assign(id);
  const auto before = token(id);

  ASSERT_EQ(run({"revoke-key", "--user", id, "--key-id", revoked}), 0) << err_.str();
  EXPECT_EQ(run({"revoke-key", "--user", id, "--key-id", revoked}), 1);
  EXPECT_NE(err_.str().find("not assigned"), std::string::npos);

  // The client reports what it held before the revocation.
  records::ZPHUserTimestampsList list;
  auto* item = list.add_items();
  item->set_directoryid(u16(id));
  item->set_usertstamp(store_->user(u16(id))->tstamp());
  item->set_passwordtstamp(before.tstamp());
  server::UserExchange exchange(*store_);
  const auto answer = exchange.answer_user_list(list.SerializeAsString());
  ASSERT_EQ(answer.records().items_size(), 1);
  const auto& record = answer.records().items(0);
  ASSERT_TRUE(record.has_password());
  ASSERT_EQ(record.keyassignments_size(), 1);
  EXPECT_EQ(record.keyassignments(0).keyguid(), u16(kept));

  const auto vault = logon(record.password(), u"bob-pass");
  EXPECT_EQ(vault.size(), 1u);
  EXPECT_EQ(vault.count(kept), 1u);
}

TEST_F(ServerAdminTest, AnInitialTokenOpensWithTheInitialPasswordSetting) {
  set_initial_password_setting(u"40721");
  const std::string id = create("carol", {"--initial"});
  const auto t = token(id);
  EXPECT_EQ(t.state(), server::kTokenStateInitial);
  EXPECT_EQ(t.useraction() & 1, 1);  // the shared value is changed at the first logon
  ASSERT_EQ(run({"show", id}), 0);
  EXPECT_NE(out_.str().find(" state 1 failed 0 action 1 "), std::string::npos) << out_.str();
  EXPECT_EQ(out_.str().find("40721"), std::string::npos);
  assign(id);
  EXPECT_EQ(logon(token(id), u"40721").size(), 1u);
  EXPECT_THROW(unwrap(token(id), u"40722"), vyr::zph::base::ExceptionStack);

  // A file given instead of the setting.
  const std::string dave =
      create("dave", {"--initial", "--initial-password-file", write_file("ip", "93150\n")});
  EXPECT_EQ(unwrap(token(dave), u"93150").size(), 32u);
}

TEST_F(ServerAdminTest, AMissingOrMalformedInitialPasswordIsRefused) {
  EXPECT_EQ(run({"create-user", "--name", "DOM\\erin", "--initial"}), 1);
  EXPECT_NE(err_.str().find("InitialPassword"), std::string::npos);
  for (const char16_t* bad : {u"1234", u"123456", u"1234a", u""}) {
    set_initial_password_setting(bad);
    EXPECT_EQ(run({"create-user", "--name", "DOM\\erin", "--initial"}), 1);
    EXPECT_NE(err_.str().find("five decimal digits"), std::string::npos) << err_.str();
  }
  EXPECT_TRUE(store_->users().empty());
}

TEST_F(ServerAdminTest, ReissuingChangesTheEnvelopeAndKeepsTheKeys) {
  const std::string id =
      create("frank", {"--password-file", write_file("pw", "old-pass"), "--change-required"});
  EXPECT_EQ(token(id).useraction() & 1, 1);
  const std::string a = assign(id);
  const std::string b = assign(id, {"--user-key"});
  const auto before = token(id);
  const auto secrets = logon(before, u"old-pass");
  ASSERT_EQ(secrets.size(), 2u);
  const SecureBuffer old_key = unwrap(before, u"old-pass");

  ASSERT_EQ(run({"reissue-token", "--user", id, "--password-file", write_file("pw2", "new-pass")}),
            0)
      << err_.str();
  const auto after = token(id);
  EXPECT_NE(after.data(), before.data());
  EXPECT_GT(after.tstamp(), before.tstamp());
  EXPECT_EQ(after.autoid(), before.autoid());
  EXPECT_EQ(after.useraction() & 1, 0);
  EXPECT_EQ(after.state(), server::kTokenStateIssued);
  EXPECT_THROW(unwrap(after, u"old-pass"), vyr::zph::base::ExceptionStack);
  // A new intermediate key: the old one opens none of the keys any more.
  EXPECT_NE(unwrap(after, u"new-pass"), old_key);
  EXPECT_NE(after.wrappedkeys(), before.wrappedkeys());

  const auto reloaded = logon(after, u"new-pass");
  ASSERT_EQ(reloaded.size(), 2u);
  EXPECT_EQ(reloaded.at(a).secret, secrets.at(a).secret);
  EXPECT_EQ(reloaded.at(b).secret, secrets.at(b).secret);
  EXPECT_EQ(store_->key_assignments(u16(id)).size(), 2u);

  // Keys assigned after the re-issue are wrapped under the new key.
  const std::string c = assign(id);
  EXPECT_EQ(logon(token(id), u"new-pass").size(), 3u);

  set_initial_password_setting(u"55555");
  ASSERT_EQ(run({"reissue-token", "--user", id, "--initial"}), 0) << err_.str();
  EXPECT_EQ(token(id).state(), server::kTokenStateInitial);
  EXPECT_EQ(logon(token(id), u"55555").at(c).secret.size(), 32u);
}

TEST_F(ServerAdminTest, OneKeyGuidKeepsOneSecretAcrossUsers) {
  const std::string pw = write_file("pw", "shared-pass");
  const std::string x = create("xena", {"--password-file", pw});
  const std::string y = create("yuri", {"--password-file", pw});
  const std::string guid = assign(x);
  EXPECT_EQ(assign(y, {"--key-id", guid}), guid);
  const std::string secret = logon(token(x), u"shared-pass").at(guid).secret;
  ASSERT_TRUE(manager_.unloadAllKeys());
  EXPECT_EQ(logon(token(y), u"shared-pass").at(guid).secret, secret);

  const std::string z = create("zeno", {"--password-file", pw});
  EXPECT_EQ(run({"assign-key", "--user", z, "--key-id", guid, "--secret-file",
                 write_file("other", std::string(32, '\x01'))}),
            1);
  EXPECT_NE(err_.str().find("another secret"), std::string::npos);
  EXPECT_EQ(run({"assign-key", "--user", x, "--key-id", guid}), 1);  // already assigned
  EXPECT_TRUE(store_->key_assignments(u16(z)).empty());
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  const char* message;
};

TEST_F(ServerAdminTest, BadCommandsChangeNothing) {
  const std::string pw = write_file("pw", "a-pass");
  const std::string empty = write_file("empty", "\n");
  const std::string nul = write_file("nul", std::string("a\0b", 3));
  const std::string short_secret = write_file("short", "0123456789");
  const UsageCase cases[] = {
      {"no credential", {"create-user", "--name", "DOM\\u"}, 2, "either --password-file"},
      {"both credentials",
       {"create-user", "--name", "DOM\\u", "--initial", "--password-file", pw},
       2,
       "either --password-file"},
      {"initial file alone",
       {"create-user", "--name", "DOM\\u", "--password-file", pw, "--initial-password-file", pw},
       2,
       "goes with --initial"},
      {"no domain", {"create-user", "--name", "u", "--password-file", pw}, 2, "DOMAIN\\ACCOUNT"},
      {"no account",
       {"create-user", "--name", "DOM\\", "--password-file", pw},
       2,
       "DOMAIN\\ACCOUNT"},
      {"password on the command line",
       {"create-user", "--name", "DOM\\u", "--password", "x"},
       2,
       "unknown option: --password"},
      {"value missing", {"create-user", "--name"}, 2, "needs a value"},
      {"twice", {"create-user", "--name", "DOM\\u", "--name", "DOM\\v"}, 2, "given twice"},
      {"empty password",
       {"create-user", "--name", "DOM\\u", "--password-file", empty},
       1,
       "is empty"},
      {"NUL in password", {"create-user", "--name", "DOM\\u", "--password-file", nul}, 1, "NUL"},
      {"unreadable password",
       {"create-user", "--name", "DOM\\u", "--password-file", "/no/such"},
       1,
       "cannot read"},
      {"bad key id", {"assign-key", "--user", "x", "--key-id", "not-a-guid"}, 2, "not a GUID"},
      {"no user",
       {"assign-key", "--key-id", "{9670BF2B-DAB0-4198-1122-334455667701}"},
       2,
       "--user ID"},
      {"unknown user", {"assign-key", "--user", "nobody"}, 1, "no such user"},
      {"short secret",
       {"assign-key", "--user", "nobody", "--secret-file", short_secret},
       1,
       "32 bytes"},
      {"revoke without key", {"revoke-key", "--user", "x"}, 2, "--key-id GUID"},
      {"reissue unknown user",
       {"reissue-token", "--user", "nobody", "--password-file", pw},
       1,
       "no such user"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args), c.code) << c.name << ": " << err_.str();
    EXPECT_NE(err_.str().find(c.message), std::string::npos) << c.name << ": " << err_.str();
  }
  EXPECT_TRUE(store_->users().empty());
}

TEST_F(ServerAdminTest, ADuplicateUserIsRefused) {
  const std::string pw = write_file("pw", "a-pass");
  const std::string id = create("gina", {"--password-file", pw, "--id", "{gina-id}"});
  EXPECT_EQ(id, "{gina-id}");
  EXPECT_EQ(run({"create-user", "--name", "DOM\\gina", "--password-file", pw}), 1);
  EXPECT_NE(err_.str().find("exists"), std::string::npos);
  EXPECT_EQ(
      run({"create-user", "--name", "DOM\\other", "--id", "{gina-id}", "--password-file", pw}), 1);
  EXPECT_EQ(store_->users().size(), 1u);
}

TEST_F(ServerAdminTest, TheIntermediateKeyIsSealedAndGoesWithItsUser) {
  const std::string id = create("hugo", {"--password-file", write_file("pw", "hugo-pass")});
  const SecureBuffer key = unwrap(token(id), u"hugo-pass");
  const auto sealed = store_->intermediate_key(u16(id), 1);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), key.size());
  EXPECT_TRUE(std::equal(key.data(), key.data() + key.size(), sealed->data()));

  std::ifstream db(ServerStore::default_path(), std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(db)), std::istreambuf_iterator<char>());
  EXPECT_EQ(file.find(std::string(reinterpret_cast<const char*>(key.data()), key.size())),
            std::string::npos);

  ASSERT_EQ(run({"delete", id}), 0);
  EXPECT_FALSE(store_->intermediate_key(u16(id), 1));
}

// The tool itself, the password piped on stdin.
TEST_F(ServerAdminTest, TheToolReadsThePasswordFromStdin) {
  const std::string command =
      std::string(ZPH_ADMIN_PATH) + " create-user --name 'DOM\\ivan' --password-file - 2>&1";
  FILE* tool = ::popen(command.c_str(), "w");
  ASSERT_NE(tool, nullptr);
  std::fputs("ivan-pass\n", tool);
  ASSERT_EQ(::pclose(tool), 0);
  const auto found = store_->find_by_logon(u16("DOM"), u16("ivan"));
  ASSERT_TRUE(found);
  EXPECT_EQ(unwrap(*store_->password(*found), u"ivan-pass").size(), 32u);
}

}  // namespace
}  // namespace zph::serveradmin::test
