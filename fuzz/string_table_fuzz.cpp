// Feeds arbitrary bytes to the localised-string lookup as a resource library: the image
// parser, the language variants and the string-table blocks of each id asked for. The first
// two bytes are the string id; the rest is the library file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzInput.h"
#include "framework/QL_library_cache.h"
#include "framework/QL_load_string.h"
#include "framework/QL_path.h"
#include "platform/files.h"
#include "platform/resources.h"

namespace {

constexpr const WCHAR* kFolder = u"C:\\Program Files\\ZPH";
constexpr const WCHAR* kLibrary = u"C:\\Program Files\\ZPH\\VyrResource.dll";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zph_fuzz::makeRoot();
  QL_path(kFolder).create_directories();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned id = static_cast<unsigned>(data[0] | data[1] << 8);
  HANDLE file = CreateFileW(kLibrary, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  DWORD written = 0;
  WriteFile(file, data + 2, static_cast<DWORD>(size - 2), &written, nullptr);
  CloseHandle(file);
  // The cache keeps what it loaded: each input's library is read afresh.
  QL_library_cache::instance().clear();
  for (unsigned asked : {id, id + 1, id ^ 0xF}) {
    HMODULE module = nullptr;
    HRSRC resource = nullptr;
    QL_load_language_library(asked, QL_path(kFolder), u"VyrResource.dll", RT_STRING, &module,
                             &resource);
  }
  QL_library_cache::instance().clear();
  return 0;
}
