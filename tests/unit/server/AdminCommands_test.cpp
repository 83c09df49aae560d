/*
 * Runs the admin command line against a store in a temporary root and checks exit code, printed
 * text and stored state together. Each call builds a new AdminCommands over the same store, so
 * what one command writes is what the next one sees. Exit code 0 means done, 1 a command that
 * failed and 2 arguments that were not understood.
 */
#include "AdminCommands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ServerTestSupport.h"

namespace zph::servertest {
namespace {

using server::AdminCommands;
using server::ServerStore;

class AdminCommandsTest : public ::testing::Test {
 protected:
  int run(std::vector<std::string> args) {
    // Emptied first, so the checks after a call see the output of that command alone.
    out_.str("");
    err_.str("");
    return AdminCommands(store_).run(args, out_, err_);
  }

  std::string write_file(const std::string& name, const std::string& bytes) {
    const std::string path = root_.path() + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is used.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static records::ZPHUserSyncRecordList alice_records() {
    records::ZPHUserSyncRecordList list;
    auto* r = list.add_items();
    r->set_directoryid(u16(u"{id-1}"));
    *r->mutable_user() = make_user(u"{id-1}", u"alice", 1000);
    *r->mutable_password() = make_password(u"{id-1}", 11, 2000);
    *r->add_keyassignments() = make_assignment(u"{id-1}", 21, u"{KEY-A}");
    return list;
  }

  // Declared before the store, so it is constructed first and destroyed last.
  TempRoot root_;
  ServerStore store_;
  std::ostringstream out_, err_;
};

TEST_F(AdminCommandsTest, InsertedRecordsAreListedShownAndDeleted) {
  ASSERT_EQ(run({"insert", write_file("records", alice_records().SerializeAsString())}), 0)
      << err_.str();
  ASSERT_EQ(run({"list"}), 0);
  EXPECT_EQ(out_.str(), "{id-1}\tDOM\\alice\tUser alice\ttokens: password\tkeys: 1\n");
  ASSERT_EQ(run({"show", "{id-1}"}), 0);
  EXPECT_NE(out_.str().find("password 11 state 1"), std::string::npos);
  EXPECT_NE(out_.str().find("key 21 {KEY-A}"), std::string::npos);
  ASSERT_EQ(run({"unassign", "21"}), 0);
  EXPECT_TRUE(store_.key_assignments(u16(u"{id-1}")).empty());
  ASSERT_EQ(run({"delete", "{id-1}"}), 0);
  EXPECT_FALSE(store_.user(u16(u"{id-1}")));
  EXPECT_EQ(run({"show", "{id-1}"}), 1);
  EXPECT_EQ(run({"delete", "{id-1}"}), 1);
}

TEST_F(AdminCommandsTest, AnInsertThatFailsLeavesNothing) {
  // Alice comes first and is valid by herself, so finding her afterwards would mean the insert had
  // stored part of the list.
  auto list = alice_records();
  auto* orphan = list.add_items();
  orphan->set_directoryid(u16(u"{nobody}"));
  *orphan->mutable_password() = make_password(u"{nobody}", 12, 2000);  // no such user
  EXPECT_EQ(run({"insert", write_file("records", list.SerializeAsString())}), 1);
  EXPECT_FALSE(store_.user(u16(u"{id-1}")));
}

TEST_F(AdminCommandsTest, OsTokensNeedTheirKeyWhichIsNeverShown) {
  auto list = alice_records();
  *list.mutable_items(0)->mutable_ostoken() = make_os_token(u"{id-1}", 13, 5000);
  const std::string records = write_file("records", list.SerializeAsString());
  // The same file is refused without the key and accepted with it, so the key alone makes the
  // difference.
  EXPECT_EQ(run({"insert", records}), 1);
  EXPECT_FALSE(store_.user(u16(u"{id-1}")));
  const std::string key = "KEYKEYKEYKEYKEYKEYKEYKEYKEYKEY32";
  ASSERT_EQ(run({"insert", records, "--os-key-file", write_file("key", key)}), 0) << err_.str();
  EXPECT_TRUE(store_.os_key(u16(u"{id-1}"))->equals(server::SecretBytes(key.data(), key.size())));
  ASSERT_EQ(run({"show", "{id-1}"}), 0);
  EXPECT_NE(out_.str().find("os-token 13"), std::string::npos);
  EXPECT_EQ(out_.str().find(key), std::string::npos);
}

TEST_F(AdminCommandsTest, BadUsage) {
  // "12x" checks that a number with trailing characters is refused as a whole, not read as 12.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"list", "extra"}, {"frobnicate"}, {"unassign", "12x"}, {"insert", "a", "--key", "b"}};
  for (const auto& args : cases) EXPECT_EQ(run(args), 2);
  EXPECT_EQ(run({"insert", root_.path() + "/missing"}), 1);
  EXPECT_EQ(run({"insert", write_file("junk", "\xff\xff")}), 1);
}

}  // namespace
}  // namespace zph::servertest
