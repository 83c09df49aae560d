/*
 * Asks Windows for the user behind the process or thread and converts between account names, SIDs
 * and SID text. Where a result has no fixed size, a first call with no buffer learns the size and
 * a second one fills a buffer of that size. SIDs and SID text leave here in malloc blocks, so
 * QL_free can release either kind; the name helpers copy into a string instead.
 */
#include "base/SidHelpers.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/QL_trace.h"
#include "platform/handles.h"
#include "platform/localmem.h"
#include "platform/text.h"
#include "platform/threads.h"

namespace {

// Closes a handle on every path, keeping the last error of the call that failed.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (m_handle == nullptr) return;
    const DWORD error = GetLastError();
    CloseHandle(m_handle);
    SetLastError(error);
  }
  // Both out() and reset() overwrite the handle without closing an earlier one, so fill each
  // holder once.
  HANDLE* out() { return &m_handle; }
  HANDLE get() const { return m_handle; }
  void reset(HANDLE handle) { m_handle = handle; }

 private:
  HANDLE m_handle = nullptr;
};

// A copy of the SID in a new block, or null with ERROR_OUTOFMEMORY.
PSID copy_sid(PSID sid) {
  // Needs a valid SID. One with five sub-authorities takes 8 + 5 * 4 = 28 bytes.
  const DWORD length = GetLengthSid(sid);
  void* copy = std::malloc(length);
  if (copy == nullptr) {
    SetLastError(ERROR_OUTOFMEMORY);
    return nullptr;
  }
  if (!CopySid(length, copy, sid)) {
    std::free(copy);
    return nullptr;
  }
  return copy;
}

}  // namespace

PSID QL_get_process_user_sid() {
  QL_trace(u"QL_get_process_user_sid", 0);
  OwnedHandle process;
  process.reset(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId()));
  if (process.get() == nullptr) return nullptr;
  OwnedHandle token;
  if (!OpenProcessToken(process.get(), TOKEN_READ, token.out())) return nullptr;
  DWORD size = 0;
  // This call is meant to fail: only ERROR_INSUFFICIENT_BUFFER means that size now holds the bytes
  // needed.
  if (GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return nullptr;
  std::vector<BYTE> user(size);
  if (!GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return nullptr;
  TOKEN_USER info;
  std::memcpy(&info, user.data(), sizeof info);
  // info.User.Sid points into the user vector, which dies on return, so the caller must get a
  // copy.
  return copy_sid(info.User.Sid);
}

std::u16string QL_get_process_user_sid_string() {
  QL_trace(u"QL_get_process_user_sid_string", 0);
  PSID sid = QL_get_process_user_sid();
  if (sid == nullptr) return std::u16string();
  WCHAR* text = QL_sid_to_string(sid);
  // Freed before text is tested, so a failed conversion does not leak the SID.
  QL_free(sid);
  if (text == nullptr) return std::u16string();
  std::u16string result(text);
  QL_free(text);
  return result;
}

std::u16string QL_get_user_name_sam() {
  QL_trace(u"QL_get_user_name_sam", 0);
  ULONG size = 0;
  if (GetUserNameExW(NameSamCompatible, nullptr, &size) || GetLastError() != ERROR_MORE_DATA ||
      size == 0)
    return std::u16string();
  std::vector<WCHAR> name(size);
  if (!GetUserNameExW(NameSamCompatible, name.data(), &size)) return std::u16string();
  // The first call counts the terminator, the second does not: for "DOM\ann" size goes from 8 to
  // 7, and the string gets no trailing null.
  return std::u16string(name.data(), size);
}

PSID QL_lookup_account_sid(const WCHAR* account) {
  QL_trace(u"QL_lookup_account_sid", 0);
  DWORD sidSize = 0;
  DWORD domainSize = 0;
  SID_NAME_USE use;
  if (LookupAccountNameW(nullptr, account, nullptr, &sidSize, nullptr, &domainSize, &use) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return nullptr;
  void* sid = std::malloc(sidSize);
  if (sid == nullptr) {
    SetLastError(ERROR_OUTOFMEMORY);
    return nullptr;
  }
  // The domain name is discarded, but the call needs room for it.
  std::vector<WCHAR> domain(domainSize + 1);
  if (!LookupAccountNameW(nullptr, account, sid, &sidSize, domain.data(), &domainSize, &use)) {
    std::free(sid);
    return nullptr;
  }
  return sid;
}

WCHAR* QL_sid_to_string(PSID sid) {
  QL_trace(u"QL_sid_to_string", 0);
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return nullptr;
  // Includes the terminator: "S-1-5-18" takes (8 + 1) * 2 = 18 bytes.
  const size_t bytes = (wcslen(text) + 1) * sizeof(WCHAR);
  auto* copy = static_cast<WCHAR*>(std::malloc(bytes));
  if (copy == nullptr)
    SetLastError(ERROR_OUTOFMEMORY);
  else
    std::memcpy(copy, text, bytes);
  // The system allocated this text with LocalAlloc, so QL_free must never see it.
  LocalFree(text);
  return copy;
}

void QL_free(void* block) { std::free(block); }
