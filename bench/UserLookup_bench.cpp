// A user's lookup in the user cache by name ("DOMAIN\account"), distinguished name and mail
// at 1 000, 10 000 and 100 000 cached users, through the user service's finder, beside the
// finder's own SQL text run straight through sqlite3 on the same file. The finders scan (the
// schema has no index on these columns), so both grow with the cache; the ratio shows what
// the service adds to the scan. The cache is filled in one transaction, untimed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "BenchRoot.h"
#include "base/Context.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "user/SqlHelpers.h"
#include "user/UserService.h"

namespace {

using vyr::zph::user::base64Encode;
using vyr::zph::user::UserService;

// These values go to the service's finder as the hint type and also choose the text in hint() and
// the filled-in columns in directSql(), so the two sides of a comparison stay on the same kind of
// lookup.
constexpr int kHintName = 1;
constexpr int kHintUserDN = 2;
constexpr int kHintEmail = 4;

struct Root : bench::BenchRoot {
  Root() : BenchRoot("/tmp/zph-lookup-bench-XXXXXX") {}
};

std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string account(int i) { return "user" + std::to_string(i); }
std::string directoryName(int i) {
  return "CN=User " + std::to_string(i) + ",OU=Staff,DC=corp,DC=example";
}
std::string mail(int i) { return "user" + std::to_string(i) + "@corp.example"; }
std::u16string directoryId(int i) {
  char text[64];
  std::snprintf(text, sizeof text, "{0A1B2C3D-0000-4000-8000-%012d}", i);
  return wide(text);
}

// The SQL texts the finder builds for each kind of hint, run straight through sqlite3.
std::string directSql(int hintType, int i) {
  // A column that is not being searched is compared with a single space, which no row written by
  // fill() holds, so only the wanted arm of the OR can match. For a name lookup of user 500 the
  // arms are UserDN = ' ', CORP with user500, and Mail = ' '.
  const std::string dn = hintType == kHintUserDN ? directoryName(i) : " ";
  const std::string domain = hintType == kHintName ? "CORP" : " ";
  const std::string sam = hintType == kHintName ? account(i) : " ";
  const std::string address = hintType == kHintEmail ? mail(i) : " ";
  // The domain and account tests are bound together by AND because fill() gives each row the
  // domain CORP; the domain alone would match the whole table. The generated values contain no
  // quote, so they can be pasted in as they are.
  return "SELECT [DirectoryId] FROM [ZPHUsers] WHERE [UserDN] = '" + dn +
         "' OR ([UserInternalNetBiosServerID] = '" + domain + "' AND [SamAccountName] = '" + sam +
         "') OR [Mail] = '" + address + "'";
}

std::u16string hint(int hintType, int i) {
  switch (hintType) {
    case kHintName:
      return wide("CORP\\" + account(i));
    case kHintUserDN:
      return wide(directoryName(i));
    // Mail is the default case, so any value other than the name and distinguished name constants
    // yields a mail address.
    default:
      return wide(mail(i));
  }
}

// One cache of count users: its own database file, reached through the service and through
// a plain sqlite3 connection.
class Cache {
 public:
  explicit Cache(int count) : count_(count) {
    context_ = std::make_shared<vyr::zph::base::Context>();
    const std::string windowsPath =
        "C:\\ProgramData\\Varnok\\ZPH\\Lookup" + std::to_string(count) + ".db";
    context_->getSettings().databasePath = windowsPath;
    // The service has to come first: the direct connection below is opened without
    // SQLITE_OPEN_CREATE, so the file must already exist, and fill() inserts into ZPHUsers without
    // creating it.
    service_ = std::make_unique<UserService>(context_);
    // The service is given the Windows path, while sqlite3 needs the host file it maps to.
    const std::string file = zph::platform::map_path(wide(windowsPath));
    // On failure the constructor returns early and ready_ stays false, which the benchmarks check
    // before using the cache. "unix" selects SQLite's own file layer by name, whatever the default
    // is.
    if (sqlite3_open_v2(file.c_str(), &direct_, SQLITE_OPEN_READWRITE, "unix") != SQLITE_OK) return;
    fill();
  }
  ~Cache() {
    // sqlite3_close accepts a null handle, so this also holds when no connection was made.
    sqlite3_close(direct_);
    service_.reset();
  }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  bool ready() const { return ready_; }
  int count() const { return count_; }
  UserService& service() { return *service_; }
  sqlite3* direct() { return direct_; }

 private:
  void fill() {
    if (sqlite3_exec(direct_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return;
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(direct_,
                       "INSERT INTO ZPHUsers (DirectoryId, SamAccountName, "
                       "UserInternalNetBiosServerID, UserDN, Mail, DisplayName, TStamp, CRC) "
                       "VALUES (?, ?, 'CORP', ?, ?, ?, 1767225600000, 0)",
                       -1, &insert, nullptr);
    // If the prepare failed, insert is still null: the loop is skipped, sqlite3_finalize does
    // nothing with null, and the transaction is rolled back.
    bool ok = insert != nullptr;
    for (int i = 0; ok && i < count_; ++i) {
      const std::string id = base64Encode(directoryId(i));
      const std::string sam = account(i);
      const std::string dn = directoryName(i);
      const std::string address = mail(i);
      const std::string display = "User " + std::to_string(i);
      // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on strings
      // that die at the end of this pass.
      sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, sam.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, dn.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, address.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 5, display.c_str(), -1, SQLITE_TRANSIENT);
      ok = sqlite3_step(insert) == SQLITE_DONE;
      // A statement must be reset after a step before new values can be bound to it.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    // A successful ROLLBACK also returns SQLITE_OK, so ok is tested as well; ready_ becomes true
    // only when the rows were inserted and committed.
    ready_ =
        sqlite3_exec(direct_, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK &&
        ok;
  }

  int count_;
  bool ready_ = false;
  std::shared_ptr<vyr::zph::base::Context> context_;
  std::unique_ptr<UserService> service_;
  sqlite3* direct_ = nullptr;
};

Cache& cache(int count) {
  // Statics are destroyed in reverse order, so with root declared first the caches close their
  // connections before the root goes away.
  static Root root;
  static std::map<int, std::unique_ptr<Cache>> caches;
  auto& slot = caches[count];
  // A cache is built and filled on the first request for its size and then reused by the other
  // benchmarks. Callers fetch it before their timed loop, so filling 100000 rows is not measured.
  if (!slot) slot = std::make_unique<Cache>(count);
  return *slot;
}

// The user looked up: one in the middle of the table (a scan reads every row anyway).
int wanted(int count) { return count / 2; }

void throughService(benchmark::State& state, int hintType) {
  Cache& c = cache(static_cast<int>(state.range(0)));
  if (!c.ready()) return state.SkipWithError("the cache cannot be filled");
  const int i = wanted(c.count());
  const std::u16string text = hint(hintType, i);
  const std::string expected = vyr::zph::user::wideToUtf16Bytes(directoryId(i));
  // One untimed lookup proves that the finder returns the right user, so the loop can leave the
  // check out. The service answers with the id's UTF-16 bytes, not the Base64 text stored in the
  // table.
  if (c.service().hint_to_directoryId(text, hintType, nullptr) != expected)
    return state.SkipWithError("the finder did not find the user");
  for (auto _ : state)
    benchmark::DoNotOptimize(c.service().hint_to_directoryId(text, hintType, nullptr));
}

// Prepared, stepped to the end and finalised each time, as the service's connection does.
void throughSqlite(benchmark::State& state, int hintType) {
  Cache& c = cache(static_cast<int>(state.range(0)));
  if (!c.ready()) return state.SkipWithError("the cache cannot be filled");
  const int i = wanted(c.count());
  const std::string sql = directSql(hintType, i);
  // Raw SQL returns the column as fill() stored it, so here the expected id is the Base64 text.
  const std::string expected = base64Encode(directoryId(i));
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(c.direct(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      return state.SkipWithError("the statement does not prepare");
    int rows = 0;
    std::string found;
    // Stepping goes on after the match until no row is left. Stopping at the first row would cut
    // the scan short near the middle, where the wanted user sits, and the time would no longer
    // cover the whole table.
    while (sqlite3_step(statement) == SQLITE_ROW) {
      ++rows;
      // The column pointer is valid only until the next step or finalize, so the text is copied at
      // once.
      found = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    // Finalised before the result is judged, so the error return leaves no open statement behind.
    sqlite3_finalize(statement);
    if (rows != 1 || found != expected) return state.SkipWithError("sqlite3 did not find the user");
    benchmark::DoNotOptimize(found);
  }
}

void BM_FindByName(benchmark::State& state) { throughService(state, kHintName); }
void BM_FindByUserDN(benchmark::State& state) { throughService(state, kHintUserDN); }
void BM_FindByMail(benchmark::State& state) { throughService(state, kHintEmail); }
void BM_SqliteByName(benchmark::State& state) { throughSqlite(state, kHintName); }
void BM_SqliteByUserDN(benchmark::State& state) { throughSqlite(state, kHintUserDN); }
void BM_SqliteByMail(benchmark::State& state) { throughSqlite(state, kHintEmail); }

// Takes the registration that BENCHMARK returns and chains the same three sizes and unit onto it,
// so each service lookup and its sqlite3 counterpart can be compared line by line.
#define ZPH_CACHE_SIZES(b) b->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)
ZPH_CACHE_SIZES(BENCHMARK(BM_FindByName));
ZPH_CACHE_SIZES(BENCHMARK(BM_SqliteByName));
ZPH_CACHE_SIZES(BENCHMARK(BM_FindByUserDN));
ZPH_CACHE_SIZES(BENCHMARK(BM_SqliteByUserDN));
ZPH_CACHE_SIZES(BENCHMARK(BM_FindByMail));
ZPH_CACHE_SIZES(BENCHMARK(BM_SqliteByMail));

}  // namespace

BENCHMARK_MAIN();
