#include "authprovider/AuthSid.h"

#include "base/SidHelpers.h"
#include "framework/QL_trace.h"

namespace vyr::zph::authprovider {

std::u16string processUserSidText() { return QL_get_process_user_sid_string(); }

std::u16string accountSidText(const std::u16string& account) {
  QL_trace(u"vyr::zph::authprovider::accountSidText", 0);
  if (account.empty()) return std::u16string();
  PSID sid = QL_lookup_account_sid(account.c_str());
  if (sid == nullptr) return std::u16string();
  WCHAR* text = QL_sid_to_string(sid);
  QL_free(sid);
  if (text == nullptr) return std::u16string();
  std::u16string result(text);
  QL_free(text);
  return result;
}

}  // namespace vyr::zph::authprovider
