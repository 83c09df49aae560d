// The server path of UserService::loadUser: the time-stamp request, the wait for the
// server's records and what each outcome means under the synchronisation modes.
#include <string>

#include "authprovider/UserSvrRequests.h"
#include "base/Exceptions.h"
#include "framework/QL_trace.h"
#include "user/SqlHelpers.h"
#include "user/SyncMode.h"
#include "user/UserService.h"

namespace vyr::zph::user {

namespace {

constexpr unsigned kServerWaitMs = 60000;

constexpr uint32_t kTimedOut = 10102;
constexpr char kTimedOutText[] = "Server request timed out";
constexpr uint32_t kUnrecognisedServerError = 10100;

// Codes that end the load whatever the mode: the server has spoken for this user.
bool alwaysRaised(uint32_t code) {
  return code == NoSuchUser::kCode || code == 10009 || code == 10010 || code == 10011 ||
         code == 10101;
}

// A failure of the request itself, not an answer of the server.
void otherFailure(const std::u16string& hint, int syncMode, const char* cause) {
  const WCHAR* const name = u"vyr::zph::user::UserService::loadUser";
  QL_trace_message(name,
                   u"zphlogon Unrecognised error from the server when trying to get user %s.\n",
                   hint.c_str());
  QL_trace_message(name, u"Unrecognised error from the server when trying to get user %s.\n",
                   hint.c_str());
  // Forced means the local copy is not to be used without the server's word on it.
  if (syncMode == Sync_Forced)
    throw authprovider::ServerException(cause, ZPH_FILE, __LINE__, kUnrecognisedServerError);
}

}  // namespace

void UserService::syncWithServer(const std::u16string& hint, int hintType, int syncMode,
                                 bool* serverReached, uint32_t& errorCode, std::string& errorText) {
  const WCHAR* const name = u"vyr::zph::user::UserService::loadUser";
  try {
    const std::string payload = getUserTimestamps(hint, hintType);
    bool answered = false;
    {
      // The worker writes the server's records through this service while we wait; the
      // destructor waits for it, so the service is ours again after this scope.
      authprovider::UserSvrRequests request(this);
      answered = request.userrequest_wait(payload, kServerWaitMs);
    }
    if (answered) {
      if (serverReached != nullptr) *serverReached = true;
      return;
    }
    QL_trace_message(name, u"Server request timed out when trying to get user %s.\n", hint.c_str());
    errorCode = kTimedOut;
    errorText = kTimedOutText;
    if (syncMode == Sync_Forced)
      throw authprovider::ServerException(kTimedOutText, ZPH_FILE, __LINE__, kTimedOut);
  } catch (const authprovider::ServerException& e) {
    const uint32_t code = e.getErrorCode();
    QL_trace_message(name, u"Error %i reported by the server when trying to get user %s; \"%S\"\n",
                     static_cast<int>(code), hint.c_str(), e.describeStack().c_str());
    errorCode = code;
    errorText = e.what();
    if (code == NoSuchUser::kCode) {
      QL_trace_message(name,
                       u"zphlogon base::error::UserNotFound received from server for user %s.\n",
                       hint.c_str());
      const std::string directoryId = hint_to_directoryId(hint, hintType, nullptr);
      getConnection()->exec(makeDeleteUserQuery(base64Encode(directoryId)));
      QL_trace_message(name, u"zphlogon deleting user from local DB did *not* throw.\n");
    }
    if (alwaysRaised(code)) {
      QL_trace_message(name, u"zphlogon error %i.\n", static_cast<int>(code));
      throw authprovider::ServerException(e);
    }
    if (syncMode == Sync_Forced) {
      QL_trace_message(name, u"zphlogon Sync is forced.\n");
      throw authprovider::ServerException(e);
    }
  } catch (const base::ExceptionStack& e) {
    otherFailure(hint, syncMode, e.what());
  } catch (...) {
    otherFailure(hint, syncMode, "The server request failed");
  }
}

}  // namespace vyr::zph::user
