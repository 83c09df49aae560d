#include "MessageTexts.h"

#include "platform/codepage.h"
#include "platform/module.h"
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

}  // namespace

std::string messageText(unsigned id, int value) {
  HMODULE self = zph_module_from_address(reinterpret_cast<const void*>(&messageText));
  std::u16string text;
  if (self != nullptr && id <= 0xFFFF) {
    const LANGID language = GetUserDefaultUILanguage();
    text = loadString(self, id, language);
    if (text.empty() && language != kEnglish) text = loadString(self, id, kEnglish);
  }
  if (text.empty()) return "(message " + std::to_string(id) + " has no text)";
  std::string shown = ::zph::platform::utf16_to_utf8(text);
  const auto mark = shown.find("%d");
  if (mark != std::string::npos) shown.replace(mark, 2, std::to_string(value));
  return shown;
}

}  // namespace vyr::zph::ui
