// Finding the user at the machine: the Windows domain account, the smartcard's owner, the
// last logged-on user, then the user-name dialog; each looked up locally and then with a
// server synchronisation.
#include <string>

#include "authprovider/AuthOperations.h"
#include "base/Exceptions.h"
#include "framework/QL_trace.h"

namespace vyr::zph::authprovider {

namespace {

constexpr int kNotFound = 1;
constexpr int kNoSuchUser = 9800;
constexpr int kLoadLocal = 1;
constexpr int kLoadForced = 4;
constexpr int kDialogCancelled = 1;

const WCHAR* boolText(bool value) { return value ? u"true" : u"false"; }

}  // namespace

bool AuthOperations::isGoodLogonCandidate(IUserRecords& candidate) {
  QL_trace(u"vyr::zph::authprovider::AuthOperations::isGoodLogonCandidate", 0);
  if (!candidate.isUserLoaded()) return false;
  std::lock_guard<std::recursive_mutex> guard(m_parts.controller->controllerLock());
  if (candidate.getTokenKeyAssignmentCount(TOKEN_PASSWORD) > 0 &&
      hasUsableKey(candidate.getPasswordAuthData()) && !m_parts.password->isAuthenticated()) {
    return true;
  }
  if (candidate.getTokenKeyAssignmentCount(TOKEN_SMARTCARD) > 0 &&
      hasUsableKey(candidate.getScPkiAuthData()) && !m_parts.smartcard->isAuthenticated()) {
    return true;
  }
  if (candidate.getTokenKeyAssignmentCount(TOKEN_OS) > 0 &&
      hasUsableKey(candidate.getOsTokenWrappedKeys()) && candidate.isWindowsLogonUser()) {
    bool reset = false;
    if (!m_parts.osToken->isAuthenticated(user(), reset)) return true;
  }
  return false;
}

int AuthOperations::getGoodUser(const UserHint& hint, bool silent, IUserRecords& out) {
  const WCHAR* name = u"vyr::zph::authprovider::AuthOperations::getGoodUser";
  QL_trace(name, 0);
  QL_trace_message(name, u"zphlogon getGoodUser called for user %s.\n", hint.value.c_str());
  const UserHint wanted = hint;
  iUiControl* ui = dialogs(silent);
  int result = m_parts.pingedUsers->ping(wanted, false, &out, ui, nullptr);
  if (result == 0) {
    if (isGoodLogonCandidate(out)) return 0;
    QL_trace_message(name, u"zphlogon getGoodUser(local) failed isGoodLogonCandidate test.\n");
  }
  QL_trace_message(name, u"zphlogon getGoodUser(local) failed.\n");
  result = m_parts.pingedUsers->ping(wanted, true, &out, ui, nullptr);
  if (result == 0) {
    if (isGoodLogonCandidate(out)) return 0;
    QL_trace_message(name, u"zphlogon getGoodUser(server) failed isGoodLogonCandidate test.\n");
    result = kNotFound;
  }
  QL_trace_message(name, u"zphlogon getGoodUser(server) failed.\n");
  return result;
}

bool AuthOperations::getLastLoggedInUser(std::u16string& directoryId) {
  QL_trace(u"vyr::zph::authprovider::AuthOperations::getLastLoggedInUser", 0);
  return m_parts.lastLogon->getLastLoggedInUser(directoryId);
}

// The Windows account when it is a domain account; a failure to tell counts as not one.
bool AuthOperations::domainAccountHint(std::u16string& account) {
  const WCHAR* name = u"vyr::zph::authprovider::AuthOperations::getUserAndData";
  account = m_parts.identity->userNameSam();
  std::u16string domain;
  std::u16string rest;
  bool domainUser = splitString(account, domain, rest, u'\\');
  if (domainUser) {
    try {
      domainUser = !m_parts.identity->isLocalComputer(domain.c_str());
    } catch (const base::ExceptionStack& e) {
      QL_trace_message(
          name,
          u"zphlogon Could not tell whether %s is this computer: %S exception %i %S, ignoring.\n",
          domain.c_str(), e.getName().c_str(), static_cast<int>(e.getErrorCode()), e.what());
      domainUser = false;
    }
  }
  if (!domainUser) {
    QL_trace_message(name,
                     u"zphlogon Failed to determine that loggedon_User %s is a domain user.\n",
                     account.c_str());
  }
  return domainUser;
}

int AuthOperations::askForUserName(bool silent, IUserRecords& candidate, bool& nameAsked,
                                   bool& userChosen) {
  const WCHAR* name = u"vyr::zph::authprovider::AuthOperations::getUserAndData";
  std::u16string defaultName;
  std::u16string lastUser;
  if (getLastLoggedInUser(lastUser)) {
    QL_trace_message(name, u"zphlogon Got last ZPH user - %s.\n", lastUser.c_str());
    std::unique_ptr<IUserRecords> last = m_parts.users->make();
    if (last->loadUserData(kLoadLocal, UserHint(Hint_UUID, lastUser), false, nullptr) == 0)
      last->getUserInternalNetBiosServerID(defaultName);
  }
  QL_trace_message(name, u"zphlogon Asking enduser for the logon user.\n");
  UiControl& ui = *m_parts.ui;
  if (!ui.getUserName(QL_string(defaultName.c_str()))) return kNotFound;
  QL_string typed;
  int result = kDialogCancelled;
  ui.getUserNameResponse(typed, result);
  ui.SetString(u"Username", u"");
  if (result == kDialogCancelled) return kNotFound;
  QL_trace_message(name, u"zphlogon Trying getGoodUser.\n");
  nameAsked = true;
  const std::u16string text = typed.wstr() != nullptr ? typed.wstr() : u"";
  const int found = getGoodUser(m_parts.users->hintFromText(text), silent, candidate);
  if (found == 0) {
    QL_trace_message(name, u"zphlogon getGoodUser succeeded #1.\n");
    userChosen = true;
  } else {
    QL_trace_message(name, u"zphlogon getGoodUser failed #1.\n");
  }
  return found;
}

void AuthOperations::replaceLoadedUser(IUserRecords& candidate, bool silent, bool userChosen) {
  const WCHAR* name = u"vyr::zph::authprovider::AuthOperations::getUserAndData";
  IUserRecords& loaded = user();
  const UserHint& mine = loaded.getHint();
  const UserHint& theirs = candidate.getHint();
  const bool different = !loaded.matchesHint(theirs) && !candidate.matchesHint(mine) &&
                         (mine.type != theirs.type || mine.value != theirs.value);
  if (different) {
    QL_trace_message(name,
                     u"Stopping m_post_auth_sync before we overwrite m_currently_loaded_user.\n");
    m_parts.postAuthSync->stop();
    QL_trace_message(name,
                     u"Flushing m_currently_loaded_user to the server before it's overwritten.\n");
    if (loaded.isUnsynchronised() && loaded.isUserLoaded())
      loaded.reloadUserData(kLoadForced, false, dialogs(silent));
  }
  QL_trace_message(name, u"zphlogon getUserAndData assigning udc to m_currently_loaded_user.\n");
  {
    std::lock_guard<std::recursive_mutex> guard(m_parts.controller->controllerLock());
    loaded.assign(candidate);
    loaded.setUserChosen(userChosen);
  }
  QL_trace_message(name, u"zphlogon getUserAndData calling setUserChosen.\n");
}

bool AuthOperations::getUserAndData(bool silent, bool forceAskUser, bool domainOnly) {
  const WCHAR* name = u"vyr::zph::authprovider::AuthOperations::getUserAndData";
  QL_trace(name, 0);
  QL_trace_message(
      name, u"zphlogon getUserAndData - silent is %s, force_ask_user is %s, domain_only is %s.\n",
      boolText(silent), boolText(forceAskUser), boolText(domainOnly));
  std::unique_ptr<IUserRecords> candidate = m_parts.users->make();
  bool userChosen = false;
  bool nameAsked = false;
  int found = kNotFound;

  if (!forceAskUser) {
    std::u16string account;
    if (domainAccountHint(account)) {
      found = getGoodUser(UserHint(Hint_Name, account), silent, *candidate);
      QL_trace_message(name, u"zphlogon getGoodUser(logged_user %s) %s.\n", account.c_str(),
                       found == 0 ? u"succeeded" : u"failed");
    }
  }
  if (domainOnly) {
    QL_trace_message(
        name, u"zphlogon Not asking enduser to specify logon user, because domain_only is true.\n");
  } else {
    bool next = true;
    if (!forceAskUser) {
      next = found == kNotFound;
      std::u16string dn;
      if (next && m_parts.smartcard->isSmartcardPresent() &&
          m_parts.smartcard->getScUserDN(user(), dn)) {
        found = getGoodUser(UserHint(Hint_UserDN, dn), silent, *candidate);
        next = found == kNotFound;
      }
      std::u16string lastUser;
      if (next && getLastLoggedInUser(lastUser)) {
        found = getGoodUser(UserHint(Hint_UUID, lastUser), silent, *candidate);
        next = found == kNotFound;
      }
    }
    if (next) found = askForUserName(silent, *candidate, nameAsked, userChosen);
  }

  if (found == 0) {
    replaceLoadedUser(*candidate, silent, userChosen);
    return true;
  }
  if (nameAsked) {
    QL_trace_message(name, u"zphlogon getUserAndData return_val == AUTH_FAILED.\n");
    m_parts.ui->showError(kNoSuchUser);
  }
  return false;
}

}  // namespace vyr::zph::authprovider
