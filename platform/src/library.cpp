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
