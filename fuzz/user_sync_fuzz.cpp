// Feeds arbitrary bytes to the user service as the server's answers: a record list that
// updateUsers writes as SQL into a real client database, or the server's list of requested
// users that getUpdatedUsers answers from it. The first byte picks the reader. Failures
// raised as the service's exceptions are answers; anything else is a finding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "base/Context.h"
#include "base/ExceptionStack.h"
#include "db/DbConnection.h"
#include "db/RecordSet.h"
#include "proto/UserProtocolBuffer.pb.h"
#include "user/UserService.h"

namespace {

struct Service {
  std::shared_ptr<vyr::zph::base::Context> context;
  std::unique_ptr<vyr::zph::user::UserService> users;
  std::vector<std::string> tables;
};

Service makeService() {
  zph_fuzz::makeRoot();
  Service s;
  s.context = std::make_shared<vyr::zph::base::Context>();
  s.context->getSettings().databasePath = "C:\\ProgramData\\Varnok\\ZPH\\ZphClientDb.db";
  s.users = std::make_unique<vyr::zph::user::UserService>(s.context);
  auto rows = s.users->getConnection()->exec(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'ZPH%' AND "
      "name <> 'ZPHSettings';");
  while (auto row = rows->next()) s.tables.push_back(rows->getColumn(0, row));
  return s;
}

// Made once; destroyed before the root it lives in is removed.
Service& service() {
  static Service made = makeService();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Service& s = service();
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Each input starts from an empty store, so a finding replays alone.
  for (const std::string& table : s.tables) s.users->getConnection()->exec("DELETE FROM " + table + ";");
  try {
    if (data[0] & 1) {
      s.users->getUpdatedUsers(bytes);
    } else {
      vyr::zph::user::proto::ZPHUserSyncRecordList records;
      if (!records.ParseFromString(bytes)) return 0;
      s.users->updateUsers(records);
      // What was written reads back as the server's answer to a request for everyone.
      s.users->getUpdatedUsers(std::string());
    }
  } catch (const vyr::zph::base::ExceptionStack&) {
  }
  return 0;
}
