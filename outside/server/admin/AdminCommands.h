// zph-admin's commands over the server's store: list, show and delete users, insert raw
// records, remove key assignments, and provision users, their password, smartcard and OS
// tokens, their cards, smartcard recovery, directory passwords and file keys.
// Identifiers are given and shown as UTF-8 text; secrets are read from files or stdin and
// never shown.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "server/ServerStore.h"

namespace zph::server {

class AdminCommands {
 public:
  explicit AdminCommands(ServerStore& store) : store_(store) {}

  // args without the program name; the process exit code (0 done, 1 failed, 2 bad usage).
  int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

  static void usage(std::ostream& err);

 private:
  int list(std::ostream& out);
  int show(const std::string& id, std::ostream& out, std::ostream& err);
  int remove(const std::string& id, std::ostream& out, std::ostream& err);
  // file: a serialised ZPHUserSyncRecordList; os_key_file: the raw OS key for its OS tokens.
  int insert(const std::string& file, const std::string& os_key_file, std::ostream& out,
             std::ostream& err);
  int unassign(const std::string& auto_id, std::ostream& out, std::ostream& err);
  int create_user(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
  int assign_key(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
  int revoke_key(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
  int reissue_token(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
  int os_token(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
  int directory_password(const std::vector<std::string>& args, std::ostream& out,
                         std::ostream& err);
  int server_key(std::ostream& out);
  int register_card(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
  int smartcard_token(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
  int issue_recovery(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
  int registration_answer(const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& err);
  static int bad_usage(const std::string& error, std::ostream& err);

  ServerStore& store_;
};

}  // namespace zph::server
