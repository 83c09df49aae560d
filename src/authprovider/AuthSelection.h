// The user's choice in the authentication dialog, as the dialog bridge reports it.
#pragma once

namespace vyr::zph::authprovider {

enum AuthSelection : int {
  AUTHENTICATE_PASSWORD = 0,
  AUTHENTICATE_SMARTCARD = 1,
  AUTHENTICATE_SCPKI_RECOVERY = 2,
  AUTHENTICATE_CHANGE_USER = 3,
  AUTHENTICATE_CHOOSE_CREDENTIAL = 4,
  AUTHENTICATE_CANCEL = 5,
  AUTHENTICATE_RECOVER_PASSWORD = 6,
  AUTHENTICATE_RECOVER_SMARTCARD = 7,
  AUTHENTICATE_OSTOKEN = 8,
};

}  // namespace vyr::zph::authprovider
