// Context settings, the database path and the context's own policy reader.
#include "base/Context.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CoreServiceDouble.h"
#include "base/ContextDefaults.h"
#include "base/Exceptions.h"
#include "db/DbConnection.h"
#include "unit/platform_system/fresh_root.h"

namespace {

using vyr::zph::base::Context;
using vyr::zph::base::ContextDefaults;

class ContextTest : public FreshRoot {};

// The values are written out as literals, so a changed default fails here instead of passing
// unnoticed.
TEST_F(ContextTest, Defaults) {
  Context context;
  const ContextDefaults& settings = context.getSettings();
  EXPECT_EQ(settings.iterations, 10000);
  EXPECT_EQ(settings.saltLength, 32);
  EXPECT_EQ(settings.keyLength, 32);
  EXPECT_EQ(settings.databasePath, "C:\\ProgramData\\Varnok\\ZPH\\ZphClientDb.db");
  EXPECT_FALSE(settings.silent);
  EXPECT_TRUE(context.getReaderName().empty());
  EXPECT_NE(context.getCryptoLib(), nullptr);
}

// The settings passed in differ from the values checked in Defaults, for example 20000 iterations
// against 10000, so a Context that ignored its argument would fail. The reader name is not part of
// the settings: it starts empty and is set on the context afterwards.
TEST_F(ContextTest, MadeFromGivenSettings) {
  ContextDefaults settings;
  settings.iterations = 20000;
  settings.saltLength = 16;
  settings.keyLength = 24;
  settings.databasePath = "C:\\Other\\db.db";
  settings.silent = true;
  auto context = std::make_shared<Context>(settings);
  EXPECT_EQ(context->getSettings().iterations, 20000);
  EXPECT_EQ(context->getSettings().saltLength, 16);
  EXPECT_EQ(context->getSettings().keyLength, 24);
  EXPECT_EQ(context->getSettings().databasePath, "C:\\Other\\db.db");
  EXPECT_TRUE(context->getSettings().silent);
  EXPECT_TRUE(context->getReaderName().empty());
  context->setReaderName(u"Virtual Reader 0");
  EXPECT_EQ(context->getReaderName(), u"Virtual Reader 0");
}

// An empty or null base folder has to give an empty path. Joining the parts regardless would
// produce a path starting with a backslash, which Windows resolves against the current drive.
TEST_F(ContextTest, DatabasePathNeverFallsBackToARelativePath) {
  EXPECT_EQ(ContextDefaults::databasePathUnder(QL_path(u"D:\\Data")),
            "D:\\Data\\Varnok\\ZPH\\ZphClientDb.db");
  EXPECT_EQ(ContextDefaults::databasePathUnder(QL_path(u"")), "");
  EXPECT_EQ(ContextDefaults::databasePathUnder(QL_path(static_cast<const WCHAR*>(nullptr))), "");
  // The empty path opens nothing, so no file in the current folder is taken for the database.
  vyr::zph::db::DbConnection connection;
  EXPECT_THROW(connection.open(ContextDefaults::databasePathUnder(QL_path(u"")),
                               "CREATE TABLE t (a);", {}, false),
               vyr::zph::db::OpenDatabaseFailed);
}

// The request count shows when the policies are loaded: 0 after construction, 1 after the first
// getInt, and still 1 after the second, which is answered from what was loaded. The reply
// therefore has to be configured before the first query.
TEST_F(ContextTest, PolicyReaderOfItsOwnLoadedOnFirstQuery) {
  // Must be constructed before the first query, because its constructor registers the classes that
  // the policy reader reaches.
  CoreServiceDouble core;
  core.setPoliciesReply(CoreServiceDouble::policiesDocument({{u"password_minimum_length", u"10"}}));
  Context context;
  EXPECT_EQ(core.count(u"get_policies"), 0);
  int length = 0;
  EXPECT_TRUE(context.getPolicy().getInt(QL_string(u"password_minimum_length"), &length));
  EXPECT_EQ(length, 10);
  EXPECT_TRUE(context.getPolicy().getInt(QL_string(u"password_minimum_length"), &length));
  EXPECT_EQ(core.count(u"get_policies"), 1);
  // Copying the settings does not carry over the loaded policies, so the second context sends its
  // own request and the count becomes 2.
  Context other(context.getSettings());
  EXPECT_TRUE(other.getPolicy().getInt(QL_string(u"password_minimum_length"), &length));
  EXPECT_EQ(core.count(u"get_policies"), 2);
}

}  // namespace
