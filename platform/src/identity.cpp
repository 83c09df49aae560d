#include "platform/identity.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "locked_file.h"
#include "platform/codepage.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace zph::platform {

namespace {

constexpr char kDefaultSidPrefix[] = "S-1-5-21-2716403591-1184829230-3917150022-";

bool equal_ignoring_case(const std::u16string& a, const std::u16string& b) {
  return _wcsicmp(a.c_str(), b.c_str()) == 0;
}

std::string accounts_path() { return root() + "/accounts"; }

std::string linux_user_name() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->pw_name;
  return "user" + std::to_string(getuid());
}

std::string host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

// One account per line: SID, domain and user separated by tabs, UTF-8.
std::vector<Account> parse_accounts(const std::string& text) {
  std::vector<Account> accounts;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t a = line.find('\t');
    size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos) continue;
    accounts.push_back({utf8_to_utf16(line.substr(0, a)), utf8_to_utf16(line.substr(a + 1, b - a - 1)),
                        utf8_to_utf16(line.substr(b + 1))});
  }
  return accounts;
}

std::vector<Account> table_accounts() {
  return parse_accounts(detail::read_whole_file(accounts_path()).value_or(std::string()));
}

const std::vector<Account>& builtin_accounts() {
  static const std::vector<Account> accounts{{kLocalSystemSid, u"NT AUTHORITY", u"SYSTEM"},
                                             {u"S-1-5-19", u"NT AUTHORITY", u"LOCAL SERVICE"},
                                             {u"S-1-5-20", u"NT AUTHORITY", u"NETWORK SERVICE"},
                                             {u"S-1-5-32-544", u"BUILTIN", u"Administrators"}};
  return accounts;
}

std::optional<Account> stored_account_by_sid(const std::u16string& sid) {
  for (const Account& a : builtin_accounts())
    if (equal_ignoring_case(a.sid, sid)) return a;
  for (const Account& a : table_accounts())
    if (equal_ignoring_case(a.sid, sid)) return a;
  return std::nullopt;
}

bool holds_line_breaks_or_tabs(const std::u16string& s) {
  for (char16_t c : s)
    if (c == u'\t' || c == u'\n' || c == u'\r' || c == 0) return true;
  return false;
}

std::u16string canonical_sid(const std::u16string& text) {
  auto binary = sid_from_text(text);
  return binary ? sid_to_text(binary->data()) : text;
}

}  // namespace

std::u16string process_sid() {
  if (auto sid = setting("identity_sid")) return canonical_sid(utf8_to_utf16(*sid));
  if (getuid() == 0) return kLocalSystemSid;
  return utf8_to_utf16(kDefaultSidPrefix + std::to_string(1000ul + getuid()));
}

Identity process_identity() {
  Identity id;
  id.sid = process_sid();
  std::optional<Account> account = stored_account_by_sid(id.sid);
  if (auto name = setting("user_name")) {
    id.user = utf8_to_utf16(*name);
  } else {
    id.user = account ? account->user : utf8_to_utf16(linux_user_name());
  }
  if (auto domain = setting("domain_name")) {
    id.domain = utf8_to_utf16(*domain);
  } else {
    id.domain = account ? account->domain : computer_netbios_name();
  }
  if (auto elevated = setting("elevated")) {
    id.elevated = *elevated == "1" || *elevated == "true";
  } else {
    id.elevated = id.sid == kLocalSystemSid;
  }
  return id;
}

bool add_account(const Account& account) {
  auto binary = sid_from_text(account.sid);
  if (!binary || account.user.empty() || holds_line_breaks_or_tabs(account.domain) ||
      holds_line_breaks_or_tabs(account.user))
    return false;
  std::u16string sid = sid_to_text(binary->data());
  return detail::update_locked_file(accounts_path(), [&](std::string& contents) {
    std::string out;
    for (const Account& a : parse_accounts(contents)) {
      if (equal_ignoring_case(a.sid, sid)) continue;
      out += utf16_to_utf8(a.sid) + "\t" + utf16_to_utf8(a.domain) + "\t" + utf16_to_utf8(a.user) + "\n";
    }
    out += utf16_to_utf8(sid) + "\t" + utf16_to_utf8(account.domain) + "\t" +
           utf16_to_utf8(account.user) + "\n";
    contents = out;
    return true;
  });
}

std::vector<Account> known_accounts() {
  Identity self = process_identity();
  std::vector<Account> all{{self.sid, self.domain, self.user}};
  for (const Account& a : builtin_accounts())
    if (!equal_ignoring_case(a.sid, self.sid)) all.push_back(a);
  for (const Account& a : table_accounts())
    if (!equal_ignoring_case(a.sid, self.sid)) all.push_back(a);
  return all;
}

std::optional<Account> find_account_by_sid(const std::u16string& sid) {
  std::u16string canonical = canonical_sid(sid);
  for (const Account& a : known_accounts())
    if (equal_ignoring_case(a.sid, canonical)) return a;
  return std::nullopt;
}

std::optional<Account> find_account_by_name(const std::u16string& name) {
  size_t slash = name.find(u'\\');
  std::u16string domain = slash == std::u16string::npos ? u"" : name.substr(0, slash);
  std::u16string user = slash == std::u16string::npos ? name : name.substr(slash + 1);
  if (user.empty()) return std::nullopt;
  for (const Account& a : known_accounts()) {
    if (!equal_ignoring_case(a.user, user)) continue;
    if (slash == std::u16string::npos || equal_ignoring_case(a.domain, domain) ||
        (domain == u"." && equal_ignoring_case(a.domain, computer_netbios_name())))
      return a;
  }
  return std::nullopt;
}

std::u16string computer_netbios_name() {
  if (auto name = setting("computer_name")) return utf8_to_utf16(*name);
  std::string host = host_name();
  host = host.substr(0, host.find('.')).substr(0, 15);
  std::u16string wide = utf8_to_utf16(host);
  for (char16_t& c : wide) c = towupper_ascii(c);
  return wide;
}

std::u16string computer_dns_host_name() {
  if (auto name = setting("computer_name")) return utf8_to_utf16(*name);
  std::string host = host_name();
  return utf8_to_utf16(host.substr(0, host.find('.')));
}

std::u16string computer_dns_domain() {
  if (auto domain = setting("dns_domain")) return utf8_to_utf16(*domain);
  std::string host = host_name();
  size_t dot = host.find('.');
  return dot == std::string::npos ? u"" : utf8_to_utf16(host.substr(dot + 1));
}

std::optional<std::vector<BYTE>> sid_from_text(const std::u16string& text) {
  // S-<revision 1>-<authority>-<sub authority>... with 0 to 15 sub authorities, decimal.
  if (text.size() < 4 || (text[0] != u'S' && text[0] != u's') || text[1] != u'-') return std::nullopt;
  std::vector<uint64_t> numbers;
  size_t pos = 2;
  while (pos <= text.size()) {
    size_t end = text.find(u'-', pos);
    if (end == std::u16string::npos) end = text.size();
    if (end == pos || end - pos > 20) return std::nullopt;
    uint64_t value = 0;
    bool hex = end - pos > 2 && text[pos] == u'0' && (text[pos + 1] == u'x' || text[pos + 1] == u'X');
    for (size_t i = pos + (hex ? 2 : 0); i < end; ++i) {
      char16_t c = text[i];
      uint64_t digit;
      if (c >= u'0' && c <= u'9') digit = c - u'0';
      else if (hex && c >= u'a' && c <= u'f') digit = c - u'a' + 10;
      else if (hex && c >= u'A' && c <= u'F') digit = c - u'A' + 10;
      else return std::nullopt;
      if (value > (UINT64_MAX - digit) / (hex ? 16 : 10)) return std::nullopt;
      value = value * (hex ? 16 : 10) + digit;
    }
    numbers.push_back(value);
    pos = end + 1;
  }
  if (numbers.size() < 2 || numbers[0] != 1 || numbers[1] > 0xFFFFFFFFFFFFull ||
      numbers.size() - 2 > 15)
    return std::nullopt;
  std::vector<BYTE> sid(8 + 4 * (numbers.size() - 2));
  sid[0] = 1;
  sid[1] = static_cast<BYTE>(numbers.size() - 2);
  for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<BYTE>(numbers[1] >> (8 * (5 - i)));
  for (size_t i = 2; i < numbers.size(); ++i) {
    if (numbers[i] > 0xFFFFFFFFu) return std::nullopt;
    uint32_t sub = static_cast<uint32_t>(numbers[i]);
    std::memcpy(&sid[8 + 4 * (i - 2)], &sub, 4);  // sub authorities are host order, as on Windows
  }
  return sid;
}

std::u16string sid_to_text(const void* sid) {
  if (sid == nullptr) return u"";
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  if (bytes[0] != 1 || bytes[1] > 15) return u"";
  uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | bytes[2 + i];
  std::string text = "S-1-";
  if (authority >= (1ull << 32)) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%012llX", static_cast<unsigned long long>(authority));
    text += hex;
  } else {
    text += std::to_string(authority);
  }
  for (int i = 0; i < bytes[1]; ++i) {
    uint32_t sub;
    std::memcpy(&sub, bytes + 8 + 4 * i, 4);
    text += "-" + std::to_string(sub);
  }
  return utf8_to_utf16(text);
}

}  // namespace zph::platform
