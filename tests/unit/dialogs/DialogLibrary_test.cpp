// The dialog library stand-in on its own: one Done per blocking call, also when closed, none
// after freeStatics; the scripted answers and call results.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "CountingCallback.h"
#include "DialogTestSupport.h"
#include "dialogs/DialogJournal.h"
#include "platform/fake_clock.h"
#include "platform/library.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "unit/base/FreedMemoryWatch.h"

using dialogs_test::CountingCallback;
using vyr::zph::ui::UIinterface;

namespace {

class DialogLibraryTest : public dialogs_test::DialogRoot {};

TEST_F(DialogLibraryTest, ClosingGivesEveryRunningDialogItsOneDone) {
  writeScript("dialog GetUsername\nnever\nrepeat\nend\ndialog RecoveryError\nnever\nend\n");
  CountingCallback callback;
  UIinterface dialogs;
  EXPECT_EQ(dialogs.GetUsername(0, u"", u"", &callback), 0);
  EXPECT_EQ(dialogs.GetUsername(2, u"", u"", &callback), 0);
  EXPECT_EQ(dialogs.RecoveryError(5, u"", &callback), 0);
  ASSERT_TRUE(vyr::zph::ui::journal::waitForCount(3, 20000));
  EXPECT_TRUE(callback.reported().empty());
  dialogs.CloseRunningDialogs();
  ASSERT_TRUE(callback.waitForDones(3));
  auto dones = callback.reported();
  std::sort(dones.begin(), dones.end(), [](auto a, auto b) { return a.second < b.second; });
  EXPECT_EQ(dones, (std::vector<std::pair<int, unsigned>>{{1, 0}, {1, 2}, {1, 5}}));
  UIinterface::freeStatics();
  EXPECT_EQ(callback.reported().size(), 3u);
}

TEST_F(DialogLibraryTest, FreeStaticsDeliversTheLastDoneBeforeItReturns) {
  writeScript("dialog ShowMessage\nnever\nrepeat\nend\n");
  CountingCallback callback;
  UIinterface dialogs;
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(dialogs.ShowMessage(2, u"u", 3107, &callback), 1);
  UIinterface::freeStatics();
  EXPECT_EQ(callback.reported().size(), 4u);  // no waiting: all were reported inside freeStatics
}

// A held call neither returns nor starts its dialog until released; other calls go on.
TEST_F(DialogLibraryTest, AHeldCallWaitsForItsReleaseThenAnswersAsScripted) {
  writeScript(
      "dialog ShowError\nhold Local\\error-held\ncall 0\ndone 0\nend\n"
      "dialog ShowMessage\ndone 0\nend\n");
  CountingCallback callback;
  std::future<int> showing;  // made before the release, so a failed assertion releases first
  dialogs_test::HeldCall held(u"Local\\error-held");
  ASSERT_TRUE(held.ready());
  showing = std::async(std::launch::async,
                       [&] { return UIinterface().ShowError(1, 9401u, 0u, 0, &callback); });
  ASSERT_TRUE(vyr::zph::ui::journal::waitForCount(1, 20000));  // inside the library
  EXPECT_EQ(UIinterface().ShowMessage(2, u"u", 3107, &callback), 1);
  ASSERT_TRUE(callback.waitForDones(1));
  EXPECT_EQ(callback.reported(), (std::vector<std::pair<int, unsigned>>{{0, 2}}));
  EXPECT_NE(showing.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  held.release();
  EXPECT_EQ(showing.get(), 0);
  ASSERT_TRUE(callback.waitForDones(2));
  EXPECT_EQ(callback.reported()[1], std::make_pair(0, 1u));
}

TEST_F(DialogLibraryTest, ScriptedAnswersSetValuesThenReportDone) {
  writeScript(
      "# comment\n"
      "dialog Authenticate\n  call 0\n  done 0\n  int Credential 2\n  text Password  two  spaces "
      "\nend\n"
      "dialog GetUsername\ncall 3\ndone 2\nend\n");
  CountingCallback callback;
  UIinterface dialogs;
  vyr::zph::ui::Credentials credentials;
  credentials.flags = 2;
  EXPECT_EQ(dialogs.Authenticate(4, u"u", credentials, vyr::zph::ui::CREDENTIAL_SMARTCARD, u"", 0,
                                 0, 0, 0, 0, &callback),
            0);
  ASSERT_TRUE(callback.waitForDones(1));
  EXPECT_EQ(callback.ints[u"Credential"], 2);
  EXPECT_EQ(callback.strings[u"Password"], u" two  spaces");
  EXPECT_EQ(dialogs.GetUsername(0, u"", u"", &callback), 3);
  ASSERT_TRUE(callback.waitForDones(2));
  // Used up: cancelled.
  EXPECT_EQ(dialogs.GetUsername(0, u"", u"", &callback), 0);
  ASSERT_TRUE(callback.waitForDones(3));
  EXPECT_EQ(callback.reported(), (std::vector<std::pair<int, unsigned>>{{0, 4}, {2, 0}, {1, 0}}));
}

// The script's passwords pass through the front end's parsing and answers: no block freed on
// the way may still hold one, neither its UTF-8 text nor its UTF-16 form. A long password
// lives in heap strings; a short one inline in strings that move with their vectors.
TEST_F(DialogLibraryTest, ScriptedPasswordsLeaveNoCopyInFreedMemory) {
  for (const std::string password : {"Long-Typed-Passw0rd-1234567", "Sh0rt-P@ss9"}) {
    SCOPED_TRACE(password);
    const std::u16string wide(password.begin(), password.end());
    std::string script;
    for (int block = 0; block < 5; ++block) {
      script += "dialog Authenticate\n  done 0\n  int Credential 1\n  text Before x\n";
      script += "  text Password " + password + "\n  text After y\n  text Last z\nend\n";
    }
    writeScript(script);
    script.clear();
    CountingCallback callback;
    {
      zph::test::FreedMemoryWatch narrowWatch(password.data(), password.size());
      zph::test::FreedMemoryWatch wideWatch(wide.data(), wide.size() * sizeof(char16_t));
      {
        UIinterface dialogs;
        vyr::zph::ui::Credentials credentials;
        credentials.flags = 1;
        EXPECT_EQ(dialogs.Authenticate(1, u"u", credentials, vyr::zph::ui::CREDENTIAL_PASSWORD, u"",
                                       0, 0, 0, 0, 0, &callback),
                  0);
        ASSERT_TRUE(callback.waitForDones(1));
        UIinterface::freeStatics();
      }
      EXPECT_GT(narrowWatch.blocksFreed(), 10u);
      EXPECT_EQ(narrowWatch.blocksHoldingPattern(), 0u);
      EXPECT_EQ(wideWatch.blocksHoldingPattern(), 0u);
    }
    EXPECT_EQ(callback.strings[u"Password"], wide);
  }
}

TEST_F(DialogLibraryTest, MalformedOrMissingScriptCancelsEveryDialog) {
  for (const char* script :
       {"dialog GetUsername\ndone zero\nend\n", "done 0\n", "dialog GetUsername\ndone 0\n", ""}) {
    SCOPED_TRACE(script);
    if (*script != '\0') {
      writeScript(script);
    } else {
      std::filesystem::remove(root_ + "/dialogs/answers.txt");
      UIinterface::freeStatics();
    }
    CountingCallback callback;
    UIinterface dialogs;
    EXPECT_EQ(dialogs.GetUsername(0, u"", u"", &callback), 0);
    ASSERT_TRUE(callback.waitForDones(1));
    EXPECT_EQ(callback.reported().front(), (std::pair<int, unsigned>{1, 0}));
    UIinterface::freeStatics();
  }
}

TEST_F(DialogLibraryTest, MessageCallsAnswerShownAndToasterNeedsItsFlag) {
  CountingCallback callback;
  UIinterface dialogs;
  EXPECT_EQ(dialogs.ShowError(1, 3071u, 0u, 0, &callback), 1);
  EXPECT_EQ(dialogs.ShowError(1, u"text", 0u, 0, &callback), 1);
  UIinterface* shared = UIinterface::get();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(UIinterface::get(), shared);
  EXPECT_EQ(shared->ShowToaster(10, u"t", 3015, &callback), 0);  // flag not set: not shown, no Done
  shared->toasterReady = true;
  EXPECT_EQ(shared->ShowToaster(10, u"t", 3015, &callback), 1);
  ASSERT_TRUE(callback.waitForDones(3));
  UIinterface::freeStatics();
  EXPECT_EQ(callback.reported().size(), 3u);
  EXPECT_EQ(dialogs.GetUsername(0, u"", u"", nullptr), -1);  // nowhere to report: refused
}

// Every message id the provider passes (its error table, second ids, messages and
// toasters) has a text in the library's own string table.
TEST(DialogLibraryTexts, EveryMessageIdTheProviderShowsHasAText) {
  const unsigned ids[] = {3015, 3021, 3023, 3025, 3026, 3027, 3030, 3031, 3032, 3034, 3036, 3037,
                          3038, 3039, 3040, 3041, 3043, 3044, 3046, 3048, 3050, 3051, 3052, 3053,
                          3054, 3055, 3056, 3057, 3058, 3059, 3060, 3061, 3062, 3063, 3066, 3070,
                          3071, 3072, 3078, 3079, 3083, 3101, 3106, 3107, 3108, 3110, 3112, 3118};
  // The library's texts are a resource file beside it.
  Dl_info self{};
  ASSERT_NE(dladdr(reinterpret_cast<const void*>(&vyr::zph::ui::journal::calls), &self), 0);
  std::string folder = self.dli_fname;
  folder = folder.substr(0, folder.find_last_of('/') + 1);
  const std::u16string name = zph::platform::unmap_path(folder + "zphdialogs_messages.dll");
  HMODULE library = LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(library, nullptr);
  for (unsigned id : ids) {
    SCOPED_TRACE(id);
    HRSRC block = FindResourceExW(library, RT_STRING, MAKEINTRESOURCEW(id / 16 + 1), 0x0409);
    ASSERT_NE(block, nullptr);
    const auto* bytes =
        static_cast<const unsigned char*>(LockResource(LoadResource(library, block)));
    const DWORD size = SizeofResource(library, block);
    std::size_t at = 0;
    for (unsigned index = 0; index < id % 16; ++index) {
      ASSERT_LE(at + 2, size);
      at += 2 + 2 * (bytes[at] | bytes[at + 1] << 8);
    }
    ASSERT_LE(at + 2, size);
    EXPECT_GT(bytes[at] | bytes[at + 1] << 8, 0);
  }
  FreeLibrary(library);
}

class DialogLockout : public dialogs_test::DialogRoot {
 protected:
  void SetUp() override {
    DialogRoot::SetUp();
    writeScript(
        "dialog Authenticate\nint Credential 1\ntext Password pass word\ndone 0\nrepeat\nend\n");
  }
  int authenticate(UIinterface& dialogs, CountingCallback& callback) {
    vyr::zph::ui::Credentials credentials;
    credentials.flags = 1;
    return dialogs.Authenticate(4, u"EXAMPLE\\bob", credentials, vyr::zph::ui::CREDENTIAL_PASSWORD,
                                u"", 0, 0, 0, 0, 0, &callback);
  }
  zph::platform::ScopedFakeClock clock_;
};

TEST_F(DialogLockout, TheNextAuthenticationIsHeldUntilTheLockoutHasPassed) {
  CountingCallback callback;
  UIinterface dialogs;
  EXPECT_EQ(dialogs.LockoutUser(30, 0), 0);
  EXPECT_EQ(authenticate(dialogs, callback), 0);
  ASSERT_TRUE(vyr::zph::ui::journal::waitForOutcomes(1, 20000));
  EXPECT_EQ(vyr::zph::ui::journal::outcomes().front(), "Held Authenticate index=4 seconds=30");
  ASSERT_TRUE(zph::platform::FakeClock::wait_for_timed_waiters(1));
  clock_->advance(29000);
  ASSERT_TRUE(zph::platform::FakeClock::wait_for_timed_waiters(1));
  EXPECT_TRUE(callback.reported().empty());
  clock_->advance(1000);
  ASSERT_TRUE(callback.waitForDones(1));
  EXPECT_EQ(callback.reported().front(), (std::pair<int, unsigned>{0, 4}));
  // The password reaches the caller; the journal shows it as dots.
  EXPECT_EQ(callback.strings[u"Password"], u"pass word");
  const std::vector<std::string> outcomes = vyr::zph::ui::journal::outcomes();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1],
            "Answered Authenticate index=4 done=0 by=script Credential=1 "
            "Password=\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
  // Once passed, the lock-out holds nothing.
  EXPECT_EQ(authenticate(dialogs, callback), 0);
  ASSERT_TRUE(callback.waitForDones(2));
}

TEST_F(DialogLockout, AHeldDialogEndsCancelledWhenTheDialogsAreClosed) {
  CountingCallback callback;
  UIinterface dialogs;
  dialogs.LockoutUser(600, 0);
  EXPECT_EQ(authenticate(dialogs, callback), 0);
  ASSERT_TRUE(zph::platform::FakeClock::wait_for_timed_waiters(1));
  dialogs.CloseRunningDialogs();
  ASSERT_TRUE(callback.waitForDones(1));
  EXPECT_EQ(callback.reported().front(), (std::pair<int, unsigned>{1, 4}));
  EXPECT_EQ(callback.strings.count(u"Password"), 0u);
  EXPECT_EQ(vyr::zph::ui::journal::outcomes().back(), "Closed Authenticate index=4 done=1");
}

TEST_F(DialogLockout, OtherDialogsAreNotHeld) {
  CountingCallback callback;
  UIinterface dialogs;
  dialogs.LockoutUser(600, 0);
  EXPECT_EQ(dialogs.ShowError(1, 3071u, 0u, 0, &callback), 1);
  ASSERT_TRUE(callback.waitForDones(1));
}

}  // namespace
