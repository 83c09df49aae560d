// Doubles of what the synchronisation works on: the policy, the loaded user and the key
// reload, sharing one World that plays the management server (scripted answers, held on
// request) and the vault's keys. Waits on the World are bounded in real time only so that a
// failing test ends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "authprovider/AuthDependencies.h"
#include "base/Exceptions.h"

namespace sync_doubles {

using namespace vyr::zph::authprovider;

enum class Answer { Fail, Current, Newer, Throw };

constexpr int kServerTimeout = 10102;

struct World {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> calls;

  // Server.
  std::deque<Answer> script;  // then `standing` for every further call
  Answer standing = Answer::Fail;
  bool hold = false;
  bool inFlight = false;
  // Policy, and how often it was fetched: once per query asked of the policy itself, once
  // per reader on its first query (a reader then answers from what it fetched).
  std::map<std::u16string, int> ints;
  std::map<std::u16string, bool> bools;
  int policyFetches = 0;
  // Loaded user.
  bool userLoaded = true;
  bool unsynchronised = false;
  std::u16string hint = u"DOM\\alice";
  // Keys: the vault's, what the server's records wrap now, and what newer records wrap.
  std::set<std::string> vault{"k1"};
  std::set<std::string> serverKeys{"k1"};
  std::set<std::string> newerKeys{"k1", "k2"};
  // Runs on the synchronisation thread after the server answered a reload.
  std::function<void()> afterAnswer;

  std::recursive_mutex controllerLock;

  // A server request: recorded, held while `hold`, answered from the script.
  Answer serve(const std::string& call) {
    std::unique_lock<std::mutex> guard(lock);
    calls.push_back(call);
    inFlight = true;
    changed.notify_all();
    changed.wait_for(guard, std::chrono::seconds(20), [&] { return !hold; });
    Answer answer = standing;
    if (!script.empty()) {
      answer = script.front();
      script.pop_front();
    }
    if (answer == Answer::Newer) serverKeys = newerKeys;
    return answer;
  }
  void finished() {
    std::lock_guard<std::mutex> guard(lock);
    inFlight = false;
    changed.notify_all();
  }
  void release() {
    std::lock_guard<std::mutex> guard(lock);
    hold = false;
    changed.notify_all();
  }
  size_t callCount() {
    std::lock_guard<std::mutex> guard(lock);
    return calls.size();
  }
  bool waitForCalls(size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(20), [&] { return calls.size() >= count; });
  }
  std::vector<std::string> callLog() {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
  }
  std::set<std::string> vaultKeys() {
    std::lock_guard<std::recursive_mutex> controller(controllerLock);
    std::lock_guard<std::mutex> guard(lock);
    return vault;
  }
  void unloadKeys() {
    std::lock_guard<std::recursive_mutex> controller(controllerLock);
    std::lock_guard<std::mutex> guard(lock);
    vault.clear();
  }
  template <typename F>
  void set(F change) {
    std::lock_guard<std::mutex> guard(lock);
    change();
  }
  template <typename T>
  T get(const T& field) {
    std::lock_guard<std::mutex> guard(lock);
    return field;
  }
};

class PolicyReader : public IAuthPolicy {
 public:
  explicit PolicyReader(World& w) : w_(w) {}
  bool getBool(const WCHAR* key, bool* out) override { return find(fetched().bools, key, out); }
  bool getInt(const WCHAR* key, int* out) override { return find(fetched().ints, key, out); }

 private:
  struct Values {
    std::map<std::u16string, int> ints;
    std::map<std::u16string, bool> bools;
  };
  const Values& fetched() {
    if (!fetched_) {
      std::lock_guard<std::mutex> guard(w_.lock);
      ++w_.policyFetches;
      values_ = Values{w_.ints, w_.bools};
      fetched_ = true;
    }
    return values_;
  }
  template <typename T>
  static bool find(const std::map<std::u16string, T>& values, const WCHAR* key, T* out) {
    auto it = values.find(key);
    if (it == values.end()) return false;
    *out = it->second;
    return true;
  }

  World& w_;
  bool fetched_ = false;
  Values values_;
};

class Policy : public IAuthPolicy {
 public:
  explicit Policy(World& w) : w_(w) {}
  bool getBool(const WCHAR* key, bool* out) override { return PolicyReader(w_).getBool(key, out); }
  bool getInt(const WCHAR* key, int* out) override { return PolicyReader(w_).getInt(key, out); }
  std::unique_ptr<IAuthPolicy> reader() override { return std::make_unique<PolicyReader>(w_); }

 private:
  World& w_;
};

// The loaded user; only what the synchronisation may touch is usable.
class User : public IUserDataControl {
 public:
  explicit User(World& w) : w_(w) {}
  bool isUserLoaded() override {
    expectControllerLock();
    return w_.get(w_.userLoaded);
  }
  bool isUnsynchronised() override {
    expectControllerLock();
    return w_.get(w_.unsynchronised);
  }
  std::u16string hintText() override {
    expectControllerLock();
    return w_.get(w_.hint);
  }
  std::u16string hintTypeName() override { return u"Hint_Name"; }
  int reloadUserData(int loadType, bool withDialogs) override {
    const Answer answer = w_.serve("user.reloadUserData " + std::to_string(loadType) +
                                   (withDialogs ? " dialogs" : " silent"));
    int result = kServerTimeout;
    if (answer == Answer::Throw) {
      w_.finished();
      throw vyr::zph::base::NotImplemented("UserDataControl::reloadUserData", "test", 1);
    }
    if (answer != Answer::Fail) {
      w_.set([&] { w_.unsynchronised = false; });
      result = 0;
    }
    w_.finished();
    return result;
  }
  std::u16string logonName() override { return unexpected<std::u16string>("logonName"); }
  std::u16string directoryId() override { return unexpected<std::u16string>("directoryId"); }
  bool isTokenAssignedForKey(const JX_key_id&, TokenType) override {
    return unexpected<bool>("isTokenAssignedForKey");
  }
  bool allKeysOnOsToken() override { return unexpected<bool>("allKeysOnOsToken"); }
  bool hasToken(TokenType) override { return unexpected<bool>("hasToken"); }
  bool wasSyncWarningShown() override { return unexpected<bool>("wasSyncWarningShown"); }

 private:
  void expectControllerLock() {
    // Held by this thread when another thread cannot take it.
    bool free = false;
    std::thread probe([&] {
      free = w_.controllerLock.try_lock();
      if (free) w_.controllerLock.unlock();
    });
    probe.join();
    EXPECT_FALSE(free) << "the loaded user is read without the controller lock";
  }
  template <typename T>
  T unexpected(const char* what) {
    ADD_FAILURE() << "the synchronisation called IUserDataControl::" << what;
    return T();
  }
  World& w_;
};

// The controller's key reload: refreshes the records from the server, then (under the
// controller lock) loads the keys they wrap.
class Operations : public IAuthOperations {
 public:
  explicit Operations(World& w) : w_(w) {}
  int reloadAuthenticationKeys(bool fromPingedUsers, bool silent) override {
    const Answer answer = w_.serve(std::string("ops.reloadAuthenticationKeys") +
                                   (fromPingedUsers ? " pinged" : "") + (silent ? " silent" : ""));
    if (answer == Answer::Throw) {
      w_.finished();
      throw vyr::zph::base::NotImplemented("AuthControl::reloadAuthenticationKeys", "test", 1);
    }
    if (answer == Answer::Fail) {
      w_.finished();
      return kServerTimeout;
    }
    if (w_.afterAnswer) w_.afterAnswer();
    {
      std::lock_guard<std::recursive_mutex> controller(w_.controllerLock);
      std::lock_guard<std::mutex> guard(w_.lock);
      // Only while the vault still holds the user's keys, checked under the controller lock
      // together with the load.
      if (!w_.vault.empty()) w_.vault = w_.serverKeys;
    }
    w_.finished();
    return 0;
  }
  bool getUserAndData(bool, bool, bool) override { return unexpected<bool>("getUserAndData"); }
  AuthResult authenticateUser(bool, bool) override {
    return unexpected<AuthResult>("authenticateUser");
  }
  AuthResult doOStoken() override { return unexpected<AuthResult>("doOStoken"); }
  void unloadAuthenticationKeys() override { unexpected<int>("unloadAuthenticationKeys"); }
  void unloadCredentialKeys(TokenType) override { unexpected<int>("unloadCredentialKeys"); }
  int startRecoverCredential(int&, int&, bool&) override {
    return unexpected<int>("startRecoverCredential");
  }
  void chooseRecoveryCredential(int&) override { unexpected<int>("chooseRecoveryCredential"); }

 private:
  template <typename T>
  T unexpected(const char* what) {
    ADD_FAILURE() << "the synchronisation called IAuthOperations::" << what;
    return T();
  }
  World& w_;
};

}  // namespace sync_doubles
