// What the dialog bridge reads of the loaded user, answered by the active user's data control.
#pragma once

#include "framework/QL_string.h"

namespace vyr::zph::authprovider {

class UserDataControl;

class iUiUserData {
 public:
  virtual ~iUiUserData() = default;
  // The loaded user's logon name; out unchanged when no user is loaded.
  virtual void getLogonName(UserDataControl* user, QL_string& out) = 0;
  virtual int getPasswordState(UserDataControl* user) = 0;
  virtual int getPasswordAutoId(UserDataControl* user) = 0;
  virtual int getScPkiAutoId(UserDataControl* user) = 0;
};

}  // namespace vyr::zph::authprovider
