#include "dialogs/MessageTexts.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/codepage.h"
#include "platform/library.h"
#include "platform/paths.h"
#include "platform/resources.h"

namespace vyr::zph::ui {
namespace {

constexpr LANGID kEnglish = 0x0409;

// The string at index id mod 16 of its string-table block; empty when there is none.
std::u16string loadString(HMODULE module, unsigned id, LANGID language) {
  HRSRC found = FindResourceExW(module, RT_STRING, MAKEINTRESOURCEW(id / 16 + 1), language);
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(module, found);
  const auto* bytes = static_cast<const BYTE*>(LockResource(loaded));
  const DWORD size = SizeofResource(module, found);
  if (bytes == nullptr) return {};
  // A block is 16 counted UTF-16LE strings; a malformed one ends the walk.
  std::size_t at = 0;
  for (unsigned index = 0; index < 16; ++index) {
    if (at + 2 > size) return {};
    const std::size_t length = bytes[at] | static_cast<std::size_t>(bytes[at + 1]) << 8;
    at += 2;
    if (at + 2 * length > size) return {};
    if (index == id % 16) {
      std::u16string text(length, u'\0');
      for (std::size_t i = 0; i < length; ++i)
        text[i] = static_cast<char16_t>(bytes[at + 2 * i] | bytes[at + 2 * i + 1] << 8);
      return text;
    }
    at += 2 * length;
  }
  return {};
}

// The texts' file beside this library, opened once as data; null when it cannot be.
HMODULE messageFile() {
  static std::once_flag opened;
  static HMODULE file = nullptr;
  std::call_once(opened, [] {
    // dladdr, not a module handle: opening this library again to get one is not needed.
    Dl_info self{};
    if (dladdr(reinterpret_cast<const void*>(&messageFile), &self) == 0 ||
        self.dli_fname == nullptr)
      return;
    std::string folder = self.dli_fname;
    folder = folder.substr(0, folder.find_last_of('/') + 1);
    const std::u16string name = ::zph::platform::unmap_path(folder + "zphdialogs_messages.dll");
    file = LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  });
  return file;
}

}  // namespace

std::string messageText(unsigned id, int value) {
  HMODULE file = messageFile();
  std::u16string text;
  if (file != nullptr && id <= 0xFFFF) {
    const LANGID language = GetUserDefaultUILanguage();
    text = loadString(file, id, language);
    if (text.empty() && language != kEnglish) text = loadString(file, id, kEnglish);
  }
  if (text.empty()) return "(message " + std::to_string(id) + " has no text)";
  std::string shown = ::zph::platform::utf16_to_utf8(text);
  const auto mark = shown.find("%d");
  if (mark != std::string::npos) shown.replace(mark, 2, std::to_string(value));
  return shown;
}

}  // namespace vyr::zph::ui
