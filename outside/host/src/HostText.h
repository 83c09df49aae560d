// Text helpers of the core-service stand-in: Base64 (standard alphabet, '=' fill, no line
// breaks) and wiping of texts that held secrets.
#pragma once

#include <openssl/crypto.h>

#include <optional>
#include <string>

namespace zph::host {

// The declaration every core-service document opens with, after the U+FEFF mark.
inline constexpr char16_t kCoreDeclaration[] = u"\uFEFF<?xml version=\"1.0\"?>\r\n";

// Text with '&', '<', '>' and '"' as entities, for element texts and attribute values.
std::u16string xml_escaped(const std::u16string& text);

// Without leading and trailing blanks, tabs and carriage returns.
std::string trimmed(const std::string& text);

// A scenario step's count or time in ms: one to nine decimal digits, so it fits every use.
bool parse_step_number(const std::string& text, unsigned long& value);

std::string base64_encode(const std::string& bytes);
// Nullopt for text that is not Base64 in that form.
std::optional<std::string> base64_decode(const std::string& text);

template <typename Text>
void wipe(Text& text) {
  if (!text.empty()) OPENSSL_cleanse(&text[0], text.size() * sizeof(text[0]));
  text.clear();
}

// A string that wipes its contents when it ends.
template <typename Text>
class Wiped {
 public:
  Wiped() = default;
  explicit Wiped(Text text) : text_(std::move(text)) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { wipe(text_); }
  Text& get() { return text_; }
  const Text& get() const { return text_; }

 private:
  Text text_;
};

}  // namespace zph::host
