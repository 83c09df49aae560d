#include <string>

#include "mapped_folder.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/shell.h"
#include "platform/text.h"

namespace {

bool is_letter(WCHAR c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// Cuts the last component; false when nothing can be cut.
bool remove_last_component(std::u16string& path) {
  size_t slash = path.find_last_of(u'\\');
  if (slash == std::u16string::npos) {
    if (path.size() > 2 && is_letter(path[0]) && path[1] == u':') {
      path.resize(2);
      return true;
    }
    return false;
  }
  if (slash == 0) {
    if (path.size() == 1 || path[1] == u'\\') return false;
    path.resize(1);
    return true;
  }
  if (slash == 2 && path[1] == u':') {
    if (path.size() == 3) return false;
    path.resize(3);
    return true;
  }
  if (slash == 1 && path[0] == u'\\') return false;
  path.resize(slash);
  return true;
}

std::u16string special_folder(int csidl) {
  using namespace zph::platform;
  switch (csidl) {
    case CSIDL_COMMON_APPDATA: return common_app_data_folder();
    case CSIDL_PROFILE: return user_profile_folder();
    case CSIDL_APPDATA: return user_profile_folder() + u"\\AppData\\Roaming";
    case CSIDL_LOCAL_APPDATA: return user_profile_folder() + u"\\AppData\\Local";
    case CSIDL_WINDOWS: return u"C:\\Windows";
    case CSIDL_SYSTEM: return u"C:\\Windows\\System32";
    case CSIDL_PROGRAM_FILES: return u"C:\\Program Files";
    default: return u"";
  }
}

}  // namespace

extern "C" BOOL PathIsRootW(LPCWSTR path) {
  if (path == nullptr || *path == 0) return FALSE;
  if (path[0] == u'\\') {
    if (path[1] == 0) return TRUE;
    if (path[1] != u'\\') return FALSE;
    // \\server or \\server\share: at most one more separator, with a share name after it.
    const WCHAR* server = path + 2;
    const WCHAR* slash = wcschr(server, u'\\');
    if (slash == nullptr) return *server != 0 ? TRUE : FALSE;
    if (slash == server || slash[1] == 0) return FALSE;
    return wcschr(slash + 1, u'\\') == nullptr ? TRUE : FALSE;
  }
  return (path[1] == u':' && path[2] == u'\\' && path[3] == 0) ? TRUE : FALSE;
}

extern "C" BOOL PathStripToRootW(LPWSTR path) {
  if (path == nullptr) return FALSE;
  std::u16string text(path);
  while (!PathIsRootW(text.c_str())) {
    if (!remove_last_component(text)) {
      *path = 0;
      return FALSE;
    }
  }
  text.copy(path, text.size());
  path[text.size()] = 0;
  return TRUE;
}

extern "C" BOOL PathIsDirectoryW(LPCWSTR path) {
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return FALSE;
  return static_cast<BOOL>(FILE_ATTRIBUTE_DIRECTORY);
}

extern "C" BOOL PathFileExistsW(LPCWSTR path) {
  return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES ? TRUE : FALSE;
}

extern "C" BOOL SHGetSpecialFolderPathW(HWND, LPWSTR path, int csidl, BOOL) {
  std::u16string folder = special_folder(csidl);
  if (path == nullptr || folder.empty() || folder.size() >= MAX_PATH) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  zph::platform::detail::ensure_mapped_folder(folder);
  folder.copy(path, folder.size());
  path[folder.size()] = 0;
  return TRUE;
}
