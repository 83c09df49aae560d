#include "CardDescription.h"

#include <fstream>
#include <sstream>

namespace zph::cards {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parsePath(const std::string& text, std::vector<uint16_t>& path) {
  path.clear();
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, '/')) {
    Bytes id;
    if (!parseHex(part, id) || id.size() != 2) return false;
    path.push_back(static_cast<uint16_t>(id[0] << 8 | id[1]));
  }
  return !path.empty() && path[0] == 0x3F00;
}

}  // namespace

bool parseHex(const std::string& text, Bytes& out) {
  out.clear();
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    const int d = hexDigit(c);
    if (d < 0) return false;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  return high < 0;
}

bool CardDescription::parse(const std::string& text, CardDescription& out, std::string& error) {
  out = CardDescription{};
  std::stringstream lines(text);
  std::string line;
  int number = 0;
  auto fail = [&](const std::string& why) {
    error = "line " + std::to_string(number) + ": " + why;
    return false;
  };
  while (std::getline(lines, line)) {
    ++number;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::stringstream words(line);
    std::string keyword;
    if (!(words >> keyword)) continue;
    std::string rest;
    std::getline(words, rest);
    if (keyword == "atr") {
      if (!parseHex(rest, out.atr) || out.atr.empty() || out.atr.size() > 33)
        return fail("an answer to reset is 1 to 33 bytes");
    } else if (keyword == "chunk") {
      std::stringstream n(rest);
      size_t chunk = 0;
      if (!(n >> chunk) || chunk == 0 || chunk > 256) return fail("chunk is 1 to 256");
      out.chunk = chunk;
    } else if (keyword == "df" || keyword == "ef") {
      std::stringstream args(rest);
      std::string path;
      args >> path;
      CardFile file;
      file.dedicated = keyword == "df";
      if (!parsePath(path, file.path)) return fail("a path is file ids from 3F00, joined by /");
      std::string tail;
      std::getline(args, tail);
      if (file.dedicated) {
        std::stringstream t(tail);
        std::string word;
        std::string aid;
        if (t >> word) {
          if (word != "aid" || !(t >> aid) || !parseHex(aid, file.aid) || file.aid.empty() ||
              file.aid.size() > 16)
            return fail("a dedicated file takes only \"aid <1 to 16 bytes>\"");
        }
      } else if (!parseHex(tail, file.content) || file.content.size() > 0x7FFF) {
        return fail("an elementary file's content is at most 32767 bytes of hex");
      }
      out.files.push_back(file);
    } else {
      return fail("unknown keyword " + keyword);
    }
  }
  if (out.atr.empty()) {
    error = "no atr";
    return false;
  }
  return true;
}

bool CardDescription::load(const std::string& path, CardDescription& out, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  return parse(text.str(), out, error);
}

}  // namespace zph::cards
