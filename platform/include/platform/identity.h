// Who the process is, in Windows terms. The process token's user is the identity setting
// "identity_sid" when the host set one (one user instance per process), otherwise derived
// from the Linux user: uid 0 is the local system (S-1-5-18), uid N is
// S-1-5-21-2716403591-1184829230-3917150022-(1000+N). Names come from the settings
// "user_name", "domain_name", "computer_name", "dns_domain" and "elevated" ("1" or "0"), then
// from the account table ($ZPH_ROOT/accounts), then from the Linux user and host names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace zph::platform {

inline constexpr char16_t kLocalSystemSid[] = u"S-1-5-18";

struct Account {
  std::u16string sid;  // "S-1-..." text
  std::u16string domain;
  std::u16string user;
};

struct Identity {
  std::u16string sid;
  std::u16string user;
  std::u16string domain;
  bool elevated = false;
};

ZPH_PLATFORM_API Identity process_identity();
// The process token's user SID alone (process_identity().sid without reading any names).
ZPH_PLATFORM_API std::u16string process_sid();

// Adds or replaces (by SID) an account of the table; safe while other processes do the same.
// False for a SID text that does not parse or names that a table line cannot hold.
ZPH_PLATFORM_API bool add_account(const Account& account);
// The table's accounts plus the built-in ones and the process's own identity.
ZPH_PLATFORM_API std::vector<Account> known_accounts();
// By SID text (ignoring case), or by "DOMAIN\user" or a bare "user" (ignoring case).
ZPH_PLATFORM_API std::optional<Account> find_account_by_sid(const std::u16string& sid);
ZPH_PLATFORM_API std::optional<Account> find_account_by_name(const std::u16string& name);

// The NetBIOS computer name (upper case, at most 15 characters unless the setting says
// otherwise), the DNS host name and the DNS domain ("" outside a domain).
ZPH_PLATFORM_API std::u16string computer_netbios_name();
ZPH_PLATFORM_API std::u16string computer_dns_host_name();
ZPH_PLATFORM_API std::u16string computer_dns_domain();

// SID text ("S-1-5-21-1-2-3") to its binary form and back; nullopt/"" when malformed.
ZPH_PLATFORM_API std::optional<std::vector<BYTE>> sid_from_text(const std::u16string& text);
ZPH_PLATFORM_API std::u16string sid_to_text(const void* sid);

}  // namespace zph::platform
