#include "platform/resources.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "data_modules.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "resource_image.h"

namespace zph::platform {
namespace {

// Resource files are small; this bounds what a damaged or hostile file can make us read.
constexpr size_t kMaxImageSize = 64u << 20;
const char kSectionName[] = ".zph_rsrc";

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (m_fd >= 0) close(m_fd);
  }
  int get() const { return m_fd; }

 private:
  int m_fd;
};

bool read_at(int fd, void* buffer, size_t size, uint64_t offset) {
  auto* out = static_cast<BYTE*>(buffer);
  while (size > 0) {
    ssize_t n = pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n, size -= static_cast<size_t>(n), offset += static_cast<uint64_t>(n);
  }
  return true;
}

// The bytes of the resource section of a 64-bit little-endian ELF file: empty when the
// file has none, false when its headers do not hold together.
bool read_elf_section(int fd, uint64_t fileSize, std::vector<BYTE>* section) {
  Elf64_Ehdr header;
  if (fileSize < sizeof header || !read_at(fd, &header, sizeof header, 0)) return false;
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) return false;
  if (header.e_shnum == 0) return true;
  if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum) return false;
  if (header.e_shoff > fileSize || header.e_shnum * sizeof(Elf64_Shdr) > fileSize - header.e_shoff)
    return false;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!read_at(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), header.e_shoff)) return false;

  const Elf64_Shdr& names = sections[header.e_shstrndx];
  if (names.sh_type != SHT_STRTAB || names.sh_offset > fileSize || names.sh_size > fileSize - names.sh_offset ||
      names.sh_size > kMaxImageSize)
    return false;
  std::vector<char> nameTable(names.sh_size);
  if (!read_at(fd, nameTable.data(), nameTable.size(), names.sh_offset)) return false;

  for (const Elf64_Shdr& s : sections) {
    if (s.sh_name >= nameTable.size()) continue;
    const size_t room = nameTable.size() - s.sh_name;
    if (strnlen(&nameTable[s.sh_name], room) == room || std::strcmp(&nameTable[s.sh_name], kSectionName) != 0)
      continue;
    if (s.sh_type != SHT_PROGBITS || s.sh_offset > fileSize || s.sh_size > fileSize - s.sh_offset ||
        s.sh_size > kMaxImageSize)
      return false;
    section->resize(s.sh_size);
    return read_at(fd, section->data(), section->size(), s.sh_offset);
  }
  return true;
}

// The resource image of a file, or null with the error to report.
std::unique_ptr<ResourceImage> read_image_file(const std::string& path, DWORD* error) {
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info;
  if (fd.get() < 0 || fstat(fd.get(), &info) != 0) {
    *error = (errno == ENOENT || errno == ENOTDIR) ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    return nullptr;
  }
  *error = ERROR_BAD_FORMAT;
  if (!S_ISREG(info.st_mode)) return nullptr;
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  BYTE magic[8] = {};
  if (size < sizeof magic || !read_at(fd.get(), magic, sizeof magic, 0)) return nullptr;

  std::vector<BYTE> bytes;
  if (std::memcmp(magic, ResourceImage::kMagic, sizeof magic) == 0) {
    if (size > kMaxImageSize) return nullptr;
    bytes.resize(size);
    if (!read_at(fd.get(), bytes.data(), bytes.size(), 0)) return nullptr;
  } else if (std::memcmp(magic, ELFMAG, SELFMAG) == 0) {
    if (!read_elf_section(fd.get(), size, &bytes)) return nullptr;
  } else {
    return nullptr;
  }
  return ResourceImage::own(std::move(bytes));
}

// Open data-file modules. A handle is (serial << 4) | 1: odd, unlike any dlopen handle,
// and never reused while the process runs.
class DataModules {
 public:
  HMODULE add(std::shared_ptr<const ResourceImage> image, std::string path) {
    std::lock_guard<std::mutex> guard(m_lock);
    const uintptr_t value = (++m_serial << 4) | 1;
    m_modules.emplace(value, Module{std::move(image), std::move(path)});
    return reinterpret_cast<HMODULE>(value);
  }
  std::shared_ptr<const ResourceImage> find(HMODULE module) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_modules.find(reinterpret_cast<uintptr_t>(module));
    return it == m_modules.end() ? nullptr : it->second.image;
  }
  bool file(HMODULE module, std::string* path) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_modules.find(reinterpret_cast<uintptr_t>(module));
    if (it == m_modules.end()) return false;
    *path = it->second.path;
    return true;
  }
  bool remove(HMODULE module) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_modules.erase(reinterpret_cast<uintptr_t>(module)) == 1;
  }

 private:
  struct Module {
    std::shared_ptr<const ResourceImage> image;
    std::string path;
  };

  std::mutex m_lock;
  uintptr_t m_serial = 0;
  std::map<uintptr_t, Module> m_modules;
};

DataModules& data_modules() {
  static DataModules* instance = new DataModules();  // outlives static destructors
  return *instance;
}

// The embedded image of a loaded module, read through its own exported symbols (a symbol
// that dlsym finds in one of the module's dependencies does not count).
std::shared_ptr<const ResourceImage> loaded_module_image(HMODULE module) {
  struct link_map* moduleMap = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &moduleMap) != 0 || moduleMap == nullptr) return nullptr;
  void* bytes = dlsym(module, "zph_module_resources");
  void* size = dlsym(module, "zph_module_resources_size");
  if (bytes == nullptr || size == nullptr) return nullptr;
  for (void* symbol : {bytes, size}) {
    Dl_info info;
    struct link_map* owner = nullptr;
    if (dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0 || owner != moduleMap)
      return nullptr;
  }
  return ResourceImage::view(static_cast<const BYTE*>(bytes), *static_cast<const size_t*>(size));
}

// The image behind any module handle, or null with the last error set.
std::shared_ptr<const ResourceImage> image_of(HMODULE module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  std::shared_ptr<const ResourceImage> image =
      is_data_handle_value(module) ? data_modules().find(module) : loaded_module_image(module);
  if (image == nullptr)
    SetLastError(is_data_handle_value(module) ? ERROR_INVALID_HANDLE : ERROR_RESOURCE_DATA_NOT_FOUND);
  return image;
}

// The entry behind an HRSRC, which is the entry's index plus one.
const ResourceEntry* entry_of(const ResourceImage& image, HRSRC resource) {
  const uintptr_t index = reinterpret_cast<uintptr_t>(resource);
  if (index == 0 || index > image.entries().size()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return &image.entries()[index - 1];
}

LANGID language_setting(const char* name) {
  const LANGID fallback = 0x0409;
  auto text = setting(name);
  if (!text || text->empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text->c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || value > 0xFFFF || text->front() == '-') return fallback;
  return static_cast<LANGID>(value);
}

}  // namespace

bool is_data_handle_value(HMODULE module) { return (reinterpret_cast<uintptr_t>(module) & 1) != 0; }

bool data_module_file(HMODULE module, std::string* path) {
  return is_data_handle_value(module) && data_modules().file(module, path);
}

bool is_data_module(HMODULE module) {
  return is_data_handle_value(module) && data_modules().find(module) != nullptr;
}

bool free_data_module(HMODULE module) { return is_data_handle_value(module) && data_modules().remove(module); }

}  // namespace zph::platform

using zph::platform::data_modules;
using zph::platform::entry_of;
using zph::platform::image_of;
using zph::platform::ResourceEntry;

extern "C" HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
  constexpr DWORD kDataFlags = LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE |
                               LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE;
  if (fileName == nullptr || file != nullptr || (flags & kDataFlags) == 0 || (flags & ~kDataFlags) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DWORD error = ERROR_SUCCESS;
  std::string path = zph::platform::map_path(fileName, &error);
  if (path.empty()) {
    SetLastError(error);
    return nullptr;
  }
  std::shared_ptr<const zph::platform::ResourceImage> image = zph::platform::read_image_file(path, &error);
  if (image == nullptr) {
    SetLastError(error);
    return nullptr;
  }
  return data_modules().add(std::move(image), std::move(path));
}

extern "C" HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
  auto image = image_of(module);
  if (image == nullptr) return nullptr;
  if (!IS_INTRESOURCE(type) || !IS_INTRESOURCE(name)) {
    SetLastError(IS_INTRESOURCE(type) ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  const WORD typeId = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(type));
  const WORD nameId = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
  DWORD error = ERROR_RESOURCE_TYPE_NOT_FOUND;
  const auto& entries = image->entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const ResourceEntry& e = entries[i];
    if (e.type != typeId) continue;
    if (e.id != nameId) {
      if (error == ERROR_RESOURCE_TYPE_NOT_FOUND) error = ERROR_RESOURCE_NAME_NOT_FOUND;
      continue;
    }
    error = ERROR_RESOURCE_LANG_NOT_FOUND;
    if (e.language == language) return reinterpret_cast<HRSRC>(i + 1);
  }
  SetLastError(error);
  return nullptr;
}

extern "C" HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
  auto image = image_of(module);
  const ResourceEntry* entry = image ? entry_of(*image, resource) : nullptr;
  if (entry == nullptr) return nullptr;
  // Zero-length resources still answer a usable, non-null address.
  static const BYTE empty = 0;
  return const_cast<BYTE*>(entry->size == 0 ? &empty : entry->data);
}

extern "C" LPVOID LockResource(HGLOBAL data) { return data; }

extern "C" DWORD SizeofResource(HMODULE module, HRSRC resource) {
  auto image = image_of(module);
  const ResourceEntry* entry = image ? entry_of(*image, resource) : nullptr;
  return entry == nullptr ? 0 : entry->size;
}

extern "C" BOOL EnumResourceLanguagesW(HMODULE module, LPCWSTR type, LPCWSTR name,
                                       ENUMRESLANGPROCW callback, LONG_PTR param) {
  if (callback == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto image = image_of(module);
  if (image == nullptr) return FALSE;
  bool any = false;
  if (IS_INTRESOURCE(type) && IS_INTRESOURCE(name)) {
    const WORD typeId = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(type));
    const WORD nameId = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
    for (const ResourceEntry& e : image->entries()) {
      if (e.type != typeId || e.id != nameId) continue;
      any = true;
      if (!callback(module, type, name, e.language, param)) return TRUE;
    }
  }
  if (!any) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

extern "C" LANGID GetUserDefaultUILanguage(void) { return zph::platform::language_setting("ui_language"); }
extern "C" LANGID GetUserDefaultLangID(void) { return zph::platform::language_setting("user_language"); }
extern "C" LANGID GetSystemDefaultLangID(void) { return zph::platform::language_setting("system_language"); }
