#include "authprovider/AuthSid.h"

#include <memory>
#include <vector>

#include "framework/QL_trace.h"
#include "platform/localmem.h"
#include "platform/security.h"

namespace vyr::zph::authprovider {

namespace {

std::u16string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text) || text == nullptr) return std::u16string();
  std::u16string result(text);
  LocalFree(text);
  return result;
}

}  // namespace

std::u16string processUserSidText() {
  QL_trace(u"vyr::zph::authprovider::processUserSidText", 0);
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::u16string();
  std::unique_ptr<void, decltype(&CloseHandle)> owned(token, &CloseHandle);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::u16string();
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::u16string();
  return sidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

std::u16string accountSidText(const std::u16string& account) {
  QL_trace(u"vyr::zph::authprovider::accountSidText", 0);
  if (account.empty()) return std::u16string();
  DWORD sidSize = 0;
  DWORD domainSize = 0;
  SID_NAME_USE use = SidTypeUser;
  LookupAccountNameW(nullptr, account.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  if (sidSize == 0) return std::u16string();
  std::vector<BYTE> sid(sidSize);
  std::vector<WCHAR> domain(domainSize + 1);
  if (!LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sidSize, domain.data(),
                          &domainSize, &use))
    return std::u16string();
  return sidText(sid.data());
}

}  // namespace vyr::zph::authprovider
