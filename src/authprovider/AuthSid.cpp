#include "authprovider/AuthSid.h"

#include <memory>

#include "base/SidHelpers.h"
#include "framework/QL_trace.h"

namespace vyr::zph::authprovider {

std::u16string processUserSidText() { return QL_get_process_user_sid_string(); }

std::u16string accountSidText(const std::u16string& account) {
  QL_trace(u"vyr::zph::authprovider::accountSidText", 0);
  if (account.empty()) return std::u16string();
  std::unique_ptr<void, void (*)(void*)> sid(QL_lookup_account_sid(account.c_str()), &QL_free);
  if (!sid) return std::u16string();
  std::unique_ptr<WCHAR, void (*)(void*)> text(QL_sid_to_string(sid.get()), &QL_free);
  return text ? std::u16string(text.get()) : std::u16string();
}

}  // namespace vyr::zph::authprovider
