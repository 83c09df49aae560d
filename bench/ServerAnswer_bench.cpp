// The handling of one server answer carrying 10, 100 and 1 000 users (each with its user row,
// password token and one key assignment): the serialised record list parsed and written into
// an empty user cache through the record exchange, as the user service does with the
// server's records. Reported per user, so growth with the answer's size shows at once. The
// cache is emptied between iterations, untimed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "BenchRoot.h"
#include "base/Context.h"
#include "platform/settings.h"
#include "proto/UserProtocolBuffer.pb.h"
#include "user/SqlHelpers.h"
#include "user/UserService.h"

namespace {

namespace proto = vyr::zph::user::proto;
using vyr::zph::user::UserService;
using vyr::zph::user::wideToUtf16Bytes;

struct Root : bench::BenchRoot {
  Root() : BenchRoot("/tmp/zph-answer-bench-XXXXXX") {}
};

std::string u16(const std::string& ascii) {
  // The range constructor makes one UTF-16 unit from each char, which is right for ASCII only.
  return wideToUtf16Bytes(std::u16string(ascii.begin(), ascii.end()));
}

std::string directoryId(int i) {
  char text[64];
  // The number is padded to twelve digits, so user 7 ends in 000000000007. Ids are distinct within
  // an answer and the same for a given i on each call.
  std::snprintf(text, sizeof text, "{0A1B2C3D-0000-4000-8000-%012d}", i);
  return u16(text);
}

std::string answer(int users) {
  proto::ZPHUserSyncRecordList list;
  for (int i = 0; i < users; ++i) {
    // The same id goes into the record, its user row, its password token and its key assignment;
    // it is what ties the four together.
    const std::string id = directoryId(i);
    const std::string n = std::to_string(i);
    proto::ZPHUserSyncRecord* record = list.add_items();
    record->set_directoryid(id);
    proto::ZPHUsersRecord* user = record->mutable_user();
    user->set_directoryid(id);
    user->set_samaccountname(u16("user" + n));
    user->set_userinternalnetbiosserverid(u16("CORP"));
    user->set_userdn(u16("CN=User " + n + ",OU=Staff,DC=corp,DC=example"));
    user->set_mail(u16("user" + n + "@corp.example"));
    user->set_displayname(u16("User " + n));
    user->set_tstamp(1767225600000 + i);
    user->set_version(u16("4.4"));
    user->set_crc(0);
    proto::ZPHPasswordTokenRecord* password = record->mutable_password();
    password->set_autoid(i + 1);
    // The filler has a fixed length for each user, so the answer's size grows in step with the
    // number of users and the per-user time stays comparable.
    password->set_data(std::string(200, '\x5a'));
    password->set_failedattempts(0);
    password->set_state(1);
    password->set_timeout(false);
    password->set_timeoutperiod(0);
    password->set_directoryid(id);
    password->set_wrappedkeys(std::string(120, '\x33'));
    password->set_useraction(0);
    password->set_tstamp(1767225600000 + i);
    password->set_version(u16("4.4"));
    password->set_crc(0);
    proto::ZPHKeyAssignmentsRecord* key = record->add_keyassignments();
    key->set_autoid(i + 1);
    key->set_directoryid(id);
    key->set_keyguid(u16("{6B29FC40-CA47-1067-B31D-00DD010662DA}"));
    key->set_tokentype(1);
    key->set_tokenmake(1);
  }
  return list.SerializeAsString();
}

void BM_ServerAnswer(benchmark::State& state) {
  // Static, because the library may call this function several times for each size; the calls
  // share one root, made before the first service.
  static Root root;
  const int users = static_cast<int>(state.range(0));
  auto context = std::make_shared<vyr::zph::base::Context>();
  // Each size gets its own database file, Answer10.db for 10 users. The path must be in the
  // settings before the service is constructed from this context.
  context->getSettings().databasePath =
      "C:\\ProgramData\\Varnok\\ZPH\\Answer" + std::to_string(users) + ".db";
  UserService service(context);
  const std::string bytes = answer(users);
  const auto& db = service.getConnection();
  for (auto _ : state) {
    proto::ZPHUserSyncRecordList list;
    if (!list.ParseFromString(bytes)) return state.SkipWithError("the answer does not parse");
    service.updateUsers(list);
    state.PauseTiming();
    const auto rows = db->exec("SELECT count(*) FROM ZPHUsers;");
    // next() runs while the arguments are evaluated, so the statement has stepped to its single
    // row before getColumn reads the count.
    const std::string stored = rows->getColumn(0, rows->next());
    // Without this the next iteration would meet rows with the same ids and no longer measure
    // writing into an empty cache. The count above has to be read first.
    db->exec("DELETE FROM ZPHKeyAssignments; DELETE FROM ZPHPasswordToken; DELETE FROM ZPHUsers;");
    state.ResumeTiming();
    // SkipWithError does not leave a range-for loop by itself, hence the return.
    if (stored != std::to_string(users)) return state.SkipWithError("not every user was stored");
  }
  // The rate flag multiplies by the iterations and divides by the time, and the invert flag turns
  // users per second into seconds per user: 1000 users in 50 ms show as 50 microseconds.
  state.counters["per_user"] =
      benchmark::Counter(static_cast<double>(users), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

BENCHMARK(BM_ServerAnswer)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
