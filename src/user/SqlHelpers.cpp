#include "user/SqlHelpers.h"

#include <cctype>
#include <locale>
#include <vector>

#include "base/SystemHelpers.h"
#include "platform/codepage.h"

std::string wide_to_utf8(const std::u16string& text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::vector<char> buffer(static_cast<size_t>(size));
  if (WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, buffer.data(), size, nullptr, nullptr) <= 0)
    return std::string();
  return std::string(buffer.data());
}

namespace vyr::zph::user {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned kLineLength = 76;

// The value of a Base64 character, or -1 for anything outside the alphabet.
int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

class LineBreakingWriter {
 public:
  explicit LineBreakingWriter(std::string& out) : m_out(out) {}
  void put(char c) {
    m_out[m_length++] = c;
    if (++m_onLine == kLineLength) {
      m_out[m_length++] = '\r';
      m_out[m_length++] = '\n';
      m_onLine = 0;
    }
  }
  size_t length() const { return m_length; }

 private:
  std::string& m_out;
  size_t m_length = 0;
  unsigned m_onLine = 0;
};

std::u16string utf16FromBytes(const std::string& bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                    (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return text;
}

}  // namespace

std::string base64Encode(const std::string& bytes) {
  std::string out(base::base64EncodedLength(bytes.size()) + 10, '\0');
  LineBreakingWriter writer(out);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    writer.put(kAlphabet[in[i] >> 2]);
    writer.put(kAlphabet[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)]);
    writer.put(kAlphabet[((in[i + 1] & 0x0F) << 2) | (in[i + 2] >> 6)]);
    writer.put(kAlphabet[in[i + 2] & 0x3F]);
  }
  if (n - i == 2) {
    writer.put(kAlphabet[in[i] >> 2]);
    writer.put(kAlphabet[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)]);
    writer.put(kAlphabet[(in[i + 1] & 0x0F) << 2]);
    writer.put('=');
  } else if (n - i == 1) {
    writer.put(kAlphabet[in[i] >> 2]);
    writer.put(kAlphabet[(in[i] & 0x03) << 4]);
    writer.put('=');
    writer.put('=');
  }
  out.resize(writer.length());
  return out;
}

std::string base64Encode(const std::u16string& text) {
  return base64Encode(wideToUtf16Bytes(text));
}

std::string base64Decode(const std::string& text) {
  std::string out(base::base64DecodedLength(text.size()) + 10, '\0');
  size_t length = 0;
  int group[4];
  int count = 0;
  bool ended = false;
  for (size_t i = 0; i < text.size() && !ended; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') break;
    int value = base64Value(c);
    if (value < 0) continue;
    group[count++] = value;
    if (count == 4) {
      out[length++] = static_cast<char>((group[0] << 2) | (group[1] >> 4));
      out[length++] = static_cast<char>(((group[1] & 0x0F) << 4) | (group[2] >> 2));
      out[length++] = static_cast<char>(((group[2] & 0x03) << 6) | group[3]);
      count = 0;
    }
  }
  // A short last group: 3 values give two bytes, 2 give one, 1 gives nothing.
  if (count >= 2) out[length++] = static_cast<char>((group[0] << 2) | (group[1] >> 4));
  if (count == 3) out[length++] = static_cast<char>(((group[1] & 0x0F) << 4) | (group[2] >> 2));
  out.resize(length);
  return out;
}

std::u16string base64DecodeWide(const std::string& text) {
  return utf16FromBytes(base64Decode(text));
}

std::string utf16BytesToUtf8(const std::string& bytes) {
  return wide_to_utf8(utf16FromBytes(bytes));
}

std::string wideToUtf16Bytes(const std::u16string& text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

std::u16string utf8_to_wide(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    size_t following = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    uint32_t value = lead >= 0xF0 ? (lead & 0x07u) : lead >= 0xE0 ? (lead & 0x0Fu) : (lead & 0x1Fu);
    if (i + following >= text.size()) break;  // unfinished at the end: dropped
    for (size_t k = 1; k <= following; ++k)
      value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    i += following + 1;
    if (value >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(value));
    }
  }
  return out;
}

std::string escapeSqlQuotes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

namespace {

void replaceAll(std::string& sql, const std::string& placeholder, const std::string& value,
                const std::string& replacement) {
  if (placeholder.empty() || value == placeholder) return;
  size_t position = 0;
  while ((position = sql.find(placeholder, position)) != std::string::npos) {
    sql.replace(position, placeholder.size(), replacement);
    position += replacement.size();
  }
}

}  // namespace

void replacePlaceholder(std::string& sql, const std::string& placeholder, const std::string& value,
                        bool base64) {
  replaceAll(sql, placeholder, value, base64 ? base64Encode(value) : escapeSqlQuotes(value));
}

void replacePlaceholder(std::string& sql, const std::string& placeholder, int32_t value) {
  std::string text = std::to_string(value);
  replaceAll(sql, placeholder, text, escapeSqlQuotes(text));
}

void fillPlaceholders(std::string& sql, const std::vector<PlaceholderValue>& values) {
  std::vector<std::string> replacements;
  for (const auto& v : values)
    replacements.push_back(v.base64 ? base64Encode(v.value) : escapeSqlQuotes(v.value));
  std::string out;
  size_t position = 0;
  while (position < sql.size()) {
    size_t nearest = std::string::npos;
    size_t which = 0;
    for (size_t i = 0; i < values.size(); ++i) {
      if (values[i].placeholder.empty()) continue;
      size_t found = sql.find(values[i].placeholder, position);
      if (found < nearest) {
        nearest = found;
        which = i;
      }
    }
    if (nearest == std::string::npos) break;
    out.append(sql, position, nearest - position);
    out += replacements[which];
    position = nearest + values[which].placeholder.size();
  }
  out.append(sql, std::min(position, sql.size()), std::string::npos);
  sql = std::move(out);
}

bool splitString(const std::u16string& text, std::u16string& before, std::u16string& after,
                 const char16_t* separator) {
  if (separator == nullptr || *separator == u'\0') return false;
  size_t position = text.find(separator);
  if (position == std::u16string::npos) return false;
  before = text.substr(0, position);
  after = text.substr(position + 1);
  return true;
}

std::string makeDeleteUserQuery(const std::string& directoryId) {
  return "DELETE FROM [ZPHUsers] where [DirectoryId]='" + directoryId + "';";
}

namespace detail {

namespace {

// SQLite writes an infinite real as "Inf" or "-Inf", which the stream does not read.
bool startsWithInfinity(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (text.size() - i < 3) return false;
  for (const char c : {'i', 'n', 'f'})
    if (std::tolower(static_cast<unsigned char>(text[i++])) != c) return false;
  return true;
}

}  // namespace

int32_t readAttemptCounter(const std::string& text) {
  std::istringstream stream(text);
  stream.imbue(std::locale::classic());
  double value = 0;
  stream >> value;
  // A real too large for a double fails with the largest double.
  const bool fits = stream.fail() ? value == 0 && !startsWithInfinity(text)
                                  : value >= std::numeric_limits<int32_t>::min() &&
                                        value <= std::numeric_limits<int32_t>::max();
  if (!fits) return std::numeric_limits<int32_t>::max();
  // No count goes below 0: a negative one is damaged as surely as one that does not fit.
  const int32_t count = readNumber<int32_t>(text);
  return count < 0 ? std::numeric_limits<int32_t>::max() : count;
}

}  // namespace detail

}  // namespace vyr::zph::user
