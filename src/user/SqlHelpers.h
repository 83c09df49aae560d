// The text forms in which values reach the user database and come back from it: Base64 with
// line breaks, UTF-16 and UTF-8 conversions, quote doubling, placeholder replacement in SQL
// templates, the split of a domain-qualified account name, and typed column readers.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "db/RecordSet.h"

// UTF-8 of a wide text, up to its first U+0000; "" when the conversion fails.
std::string wide_to_utf8(const std::u16string& text);

namespace vyr::zph::user {

// Standard alphabet, '=' fill, CR LF after every 76th output character (also at the end).
std::string base64Encode(const std::string& bytes);
// The UTF-16LE bytes of the text, without a terminator.
std::string base64Encode(const std::u16string& text);
// Skips characters outside the alphabet, stops at the first '='; never fails.
std::string base64Decode(const std::string& text);
// The decoded bytes read as UTF-16LE; an odd last byte is dropped.
std::u16string base64DecodeWide(const std::string& text);

// The UTF-16LE bytes as UTF-8 (an odd last byte is dropped).
std::string utf16BytesToUtf8(const std::string& bytes);
// The lenient decoder of the name columns: never fails, drops an unfinished last sequence.
std::u16string utf8_to_wide(const std::string& text);
// The UTF-16LE bytes of a wide text.
std::string wideToUtf16Bytes(const std::u16string& text);

// Every ' doubled; nothing else changes.
std::string escapeSqlQuotes(const std::string& text);

// Replaces every occurrence of placeholder by the value (quotes doubled, or Base64 when
// base64 is true); inserted text is never scanned again.
void replacePlaceholder(std::string& sql, const std::string& placeholder, const std::string& value,
                        bool base64);
void replacePlaceholder(std::string& sql, const std::string& placeholder, int32_t value);

// For templates with several placeholders: one left-to-right pass over the template, so a
// value that holds another placeholder's text (a name with "<<SAM>>" in it) stays as given,
// which replacePlaceholder one placeholder after the other cannot promise.
struct PlaceholderValue {
  std::string placeholder;
  std::string value;
  bool base64;
};
void fillPlaceholders(std::string& sql, const std::vector<PlaceholderValue>& values);

// Splits at the first occurrence of separator: before it, and after its first character.
// False (outputs unchanged) when it does not occur.
bool splitString(const std::u16string& text, std::u16string& before, std::u16string& after,
                 const char16_t* separator);

// directoryId is the Base64 text as stored.
std::string makeDeleteUserQuery(const std::string& directoryId);

namespace detail {
// The leading signed decimal number of the text; 0 when there is none or it does not fit.
template <typename T>
T readNumber(const std::string& text) {
  std::istringstream stream(text);
  T value = 0;
  stream >> value;
  if (stream.fail()) return 0;
  return value;
}
// readNumber<int32_t>, except that a number beyond the int range, or a negative one, reads
// as the largest int.
int32_t readAttemptCounter(const std::string& text);
}  // namespace detail

// Typed readers of a result row: int or int64 by name, int64 by number, bool by name (true
// only for the number 1). Text that is not a number reads as 0.
template <typename T, typename Column>
T getColumnAs(const db::RecordSet& records, const Column& column,
              const std::shared_ptr<db::RecordSet::Row>& row) {
  const std::string& text = records.getColumn(column, row);
  if constexpr (std::is_same_v<T, bool>) {
    return detail::readNumber<int64_t>(text) == 1;
  } else {
    return detail::readNumber<T>(text);
  }
}

// The FailedAttempts columns. A count read as 0 would give a fresh set of attempts, so one
// that does not fit an int (an integer, or the real or infinity SQLite keeps for a larger
// one) reads as the largest count, at or above any limit; so does a negative one, which
// would lie below every limit. Otherwise as getColumnAs<int32_t>.
template <typename Column>
int32_t getAttemptCounter(const db::RecordSet& records, const Column& column,
                          const std::shared_ptr<db::RecordSet::Row>& row) {
  return detail::readAttemptCounter(records.getColumn(column, row));
}

}  // namespace vyr::zph::user
