// The server's side of the user-record exchange: it compares the client's time stamps with
// the store's, sends the records that are newer here (always with all of the user's key
// assignments, since the client replaces its assignments with each record it receives), asks
// for the ones that are newer on the client, and writes what the client sends back.
// Tokens are born here (provisioning, smartcard registration); a token the server does not
// hold is never asked for.
#pragma once

#include <string>

#include "server/ServerStore.h"

namespace zph::server {

// The server's error codes in answers.
constexpr int32_t kServerErrorBase = 9000;
constexpr int32_t kServerNoSuchUser = 9800;
// A request the server refuses: a card not registered for the user.
constexpr int32_t kServerRefused = 10011;

class UserExchange {
 public:
  explicit UserExchange(ServerStore& store) : store_(store) {}

  // "GetUserListReq": payload a serialised ZPHUserTimestampsList.
  records::ZPHUserDataRecordsResponse answer_user_list(const std::string& payload);
  // "UpdateUsersRequest": payload a serialised ZPHUserSyncRecordList; the number of records
  // written. Records of unknown users, records not newer than the store's and records of a
  // token the store does not hold are left out.
  int accept_updates(const std::string& payload);
  // "InitSmartcardUserReq": seals the user's smartcard token to the card's certificate when
  // the card is registered for the user or shares an e-mail address with one that is (which
  // registers it); answers the user's records then. nullopt: no answer, as zph-admin set it.
  std::optional<records::ZPHInitSmartcardResponse> init_smartcard(const std::string& payload);
  static records::ZPHInitSmartcardResponse refusal(int32_t code, const std::string& text);

  // The sync record of a user with the wanted parts and every key assignment.
  records::ZPHUserSyncRecord sync_record(const std::string& directory_id, bool user, bool password,
                                         bool smartcard, bool certificate, bool os_token);

 private:
  std::optional<std::string> find_user(const records::ZPHUserTimestamps& item);
  void answer_items(const records::ZPHUserTimestampsList& list,
                    records::ZPHUserDataRecordsResponse& response);

  ServerStore& store_;
};

}  // namespace zph::server
