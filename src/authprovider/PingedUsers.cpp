#include "authprovider/PingedUsers.h"

#include "framework/QL_trace.h"
#include "user/SyncMode.h"

namespace vyr::zph::authprovider {

namespace {
constexpr int kNoSuchUser = 9800;
constexpr int kServerTimeout = 10102;
constexpr int kLoadLocal = 1;
constexpr int kLoadByPolicy = 2;
}  // namespace

PingedUsers::PingedUsers(std::shared_ptr<IUserRecordsFactory> factory)
    : m_factory(std::move(factory)) {}

void PingedUsers::clear() {
  QL_trace(u"vyr::zph::authprovider::PingedUsers::clear", 0);
  List local;
  List server;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    local.swap(m_local);
    server.swap(m_server);
    m_serverTimedOut = false;
  }
}

bool PingedUsers::serverTimedOut() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_serverTimedOut;
}

bool PingedUsers::find(const UserHint& hint, const List& list, IUserRecords* out) {
  QL_trace(u"vyr::zph::authprovider::PingedUsers::find", 0);
  for (const auto& control : list) {
    if (!control->matchesHint(hint)) continue;
    if (out != nullptr) out->assign(*control);
    return true;
  }
  return false;
}

int PingedUsers::ping(const UserHint& hint, bool fromServer, IUserRecords* out, iUiControl* ui,
                      int* error) {
  const WCHAR* name = u"vyr::zph::authprovider::PingedUsers::ping";
  QL_trace(name, 0);
  // The hint may be out's own: keep a copy before out changes.
  const UserHint wanted = hint;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (find(wanted, fromServer ? m_server : m_local, out)) {
      if (out != nullptr && out->isUserLoaded()) {
        if (error != nullptr) *error = 0;
        return 0;
      }
      if (error != nullptr) {
        QL_trace_message(name, u"zphlogon Already pinged user and they aren't loaded.\n");
        *error = kNoSuchUser;
      }
    }
  }

  std::unique_ptr<IUserRecords> control = m_factory->make();
  const int result =
      control->loadUserData(fromServer ? kLoadByPolicy : kLoadLocal, wanted, false, ui);
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    (fromServer ? m_server : m_local).push_back(control->copy());
    if (result == kServerTimeout) m_serverTimedOut = true;
  }
  if (result == 0 || result == kNoSuchUser) {
    if (out != nullptr) out->assign(*control);
  }
  if (error != nullptr) *error = result;
  if (result == 0) return 0;
  if (result == kServerTimeout) return m_factory->userDataSyncMode() == user::Sync_Forced ? 2 : 1;
  return 1;
}

}  // namespace vyr::zph::authprovider
