#include "platform/library.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "data_modules.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "platform/resources.h"

namespace {

thread_local std::string t_last_error;

bool has_separator(const std::u16string& name) {
  return name.find(u'\\') != std::u16string::npos || name.find(u'/') != std::u16string::npos ||
         name.find(u':') != std::u16string::npos;
}

std::string executable_path() {
  std::vector<char> buffer(PATH_MAX);
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
}

// Code loaded by path runs with this process's rights, so it is taken only from where nobody
// else can have put it: the file and every folder above it, links resolved, belong to this
// user or root and let no one else write. A folder others may write is accepted only with
// the sticky bit (as /tmp): there only an entry's owner may rename or remove it, and the
// entry below is held to the same rule. Answers the resolved path, or "" with why.
std::string trusted_module_path(const std::string& path, std::string& why) {
  std::vector<char> buffer(PATH_MAX + 1);
  if (realpath(path.c_str(), buffer.data()) == nullptr) {
    why = path + ": cannot be resolved";
    return std::string();
  }
  const std::string resolved(buffer.data());
  const uid_t self = geteuid();
  std::string at = resolved;
  for (bool file = true;; file = false) {
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0) {
      why = at + ": cannot be read";
      return std::string();
    }
    if (st.st_uid != self && st.st_uid != 0) {
      why = at + ": belongs to uid " + std::to_string(st.st_uid);
      return std::string();
    }
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (others_write && (file || !S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX) == 0)) {
      why = at + ": writable by group or others";
      return std::string();
    }
    if (at == "/") return resolved;
    const size_t slash = at.find_last_of('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
}

}  // namespace

std::string zph::platform::last_library_error() { return t_last_error; }

extern "C" HMODULE LoadLibraryW(LPCWSTR fileName) {
  t_last_error.clear();
  if (fileName == nullptr || *fileName == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string name(fileName);
  std::string path;
  if (has_separator(name)) {
    DWORD error = ERROR_SUCCESS;
    path = zph::platform::map_path(name, &error);
    if (path.empty()) {
      SetLastError(error);
      return nullptr;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      t_last_error = path + ": no such file";
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    std::string why;
    path = trusted_module_path(path, why);
    if (path.empty()) {
      t_last_error = why;
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
  } else {
    path = zph::platform::utf16_to_utf8(name);
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    t_last_error = reason != nullptr ? reason : "cannot load";
    if (t_last_error.find("undefined symbol") != std::string::npos) SetLastError(ERROR_PROC_NOT_FOUND);
    else if (has_separator(name)) SetLastError(ERROR_BAD_EXE_FORMAT);
    else SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<HMODULE>(handle);
}

extern "C" FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  // Ordinals (values below 0x10000) have no meaning for a shared object, and a data file
  // has no code to find.
  if (module == nullptr || reinterpret_cast<uintptr_t>(procName) < 0x10000 ||
      zph::platform::is_data_handle_value(module)) {
    SetLastError(module == nullptr ? ERROR_INVALID_HANDLE : ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  dlerror();
  void* symbol = dlsym(module, procName);
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

extern "C" BOOL FreeLibrary(HMODULE module) {
  if (zph::platform::free_data_module(module)) return TRUE;
  // A data-file handle that is no longer open must never reach the loader.
  if (module == nullptr || zph::platform::is_data_handle_value(module) || dlclose(module) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

extern "C" DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  std::string path;
  if (module == nullptr) {
    path = executable_path();
  } else if (zph::platform::is_data_handle_value(module)) {
    if (!zph::platform::data_module_file(module, &path)) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
  } else {
    link_map* map = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    path = map->l_name != nullptr && *map->l_name != 0 ? map->l_name : executable_path();
  }
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::u16string text = zph::platform::unmap_path(path);
  if (fileName == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (text.size() + 1 > size) {
    text.copy(fileName, size - 1);
    fileName[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  text.copy(fileName, text.size());
  fileName[text.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(text.size());
}
