// Conversions between the UTF-8 texts and the UTF-16LE byte texts of the records.
#pragma once

#include <optional>
#include <string>

namespace zph::server {

// nullopt for text that is not valid UTF-8.
std::optional<std::string> utf8_to_utf16le(const std::string& utf8);
// Unpaired surrogates become U+FFFD; an odd last byte is dropped.
std::string utf16le_to_utf8(const std::string& utf16le);

// Splits a UTF-16LE "domain\account" at its first backslash; false when there is none.
bool split_logon_utf16le(const std::string& logon, std::string& domain, std::string& account);

}  // namespace zph::server
