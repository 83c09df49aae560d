// Credential values the system must not carry in its code: read from the registry at each
// use, HKLM "SOFTWARE\Varnok\ZPH\Settings" (REG_SZ values). Never traced.
#pragma once

#include "framework/QL_string.h"
#include "platform/win32.h"

namespace vyr::zph::authprovider {

constexpr const WCHAR* kCredentialSettingsKey = u"SOFTWARE\\Varnok\\ZPH\\Settings";
// Seven decimal digits: tried for a password token in its initial state without a dialog.
constexpr const WCHAR* kPlaceholderPasswordValue = u"PlaceholderPassword";
// Five decimal digits: opens a password token in its initial state when the placeholder does
// not; whoever creates such tokens uses the same value.
constexpr const WCHAR* kInitialPasswordValue = u"InitialPassword";

// False (out untouched) when the key or the text value is missing or unreadable.
bool readCredentialSetting(const WCHAR* valueName, QL_string& out);

}  // namespace vyr::zph::authprovider
