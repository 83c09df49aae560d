// The module's policy for the controller and the dialogs against an in-process core service:
// a reader fetches the document once, on its first query, and the next reader sees a change.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "module/ModuleAdapters.h"
#include "unit/platform_system/fresh_root.h"
#include "unit/policy/CoreServiceDouble.h"

namespace {

using namespace vyr::zph::authprovider;

class ModulePolicyTest : public FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    core_ = std::make_unique<CoreServiceDouble>();
    serve(u"true");
  }
  void TearDown() override {
    core_.reset();
    FreshRoot::TearDown();
  }
  void serve(const std::u16string& lock) {
    core_->setPoliciesReply(CoreServiceDouble::policiesDocument(
        {{u"enable_lock", lock}, {u"sync_intervals", u"7"}, {u"authentication_message", u"hi"}}));
  }
  int fetches() const { return core_->count(u"get_policies"); }

  std::unique_ptr<CoreServiceDouble> core_;
};

// One reader of each policy, as its users see it: the lock switch, and any other key.
struct Reading {
  const char* policy;
  std::function<bool(bool*)> lock;
  std::function<void()> other;
};

TEST_F(ModulePolicyTest, AReaderFetchesOnceAndOnlyTheNextReaderSeesAChange) {
  ModulePolicy controller;
  ModuleUiPolicy dialogs;
  const std::function<Reading()> readers[] = {
      [&] {
        std::shared_ptr<IAuthPolicy> reader = controller.reader();
        return Reading{"controller",
                       [reader](bool* out) { return reader->getBool(u"enable_lock", out); },
                       [reader] {
                         int value = 0;
                         reader->getInt(u"sync_intervals", &value);
                       }};
      },
      [&] {
        std::shared_ptr<iUiPolicy> reader = dialogs.reader();
        return Reading{
            "dialogs",
            [reader](bool* out) { return reader->getBool(QL_string(u"enable_lock"), out); },
            [reader] {
              QL_string text;
              reader->getString(QL_string(u"authentication_message"), text);
            }};
      },
  };
  for (const auto& make : readers) {
    serve(u"true");
    const int before = fetches();
    const Reading first = make();
    EXPECT_EQ(fetches(), before) << "a reader fetches on its first query";
    bool value = false;
    ASSERT_TRUE(first.lock(&value));
    EXPECT_TRUE(value);
    first.other();
    first.lock(&value);
    EXPECT_EQ(fetches() - before, 1) << first.policy;

    serve(u"false");
    ASSERT_TRUE(first.lock(&value));
    EXPECT_TRUE(value) << first.policy << ": a reader keeps what it fetched";
    const Reading second = make();
    ASSERT_TRUE(second.lock(&value));
    EXPECT_FALSE(value) << first.policy << ": the next reader sees the change";
    EXPECT_EQ(fetches() - before, 2) << first.policy;
  }
}

TEST_F(ModulePolicyTest, AQueryOutsideAReaderFetchesForItself) {
  ModulePolicy controller;
  ModuleUiPolicy dialogs;
  bool value = false;
  const int before = fetches();
  controller.getBool(u"enable_lock", &value);
  controller.getBool(u"enable_lock", &value);
  dialogs.getBool(QL_string(u"enable_lock"), &value);
  EXPECT_EQ(fetches() - before, 3);
}

}  // namespace
