#include "CardDescription.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <memory>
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

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

std::string joined(const std::string& base, const std::string& name) {
  if (base.empty() || (!name.empty() && name[0] == '/')) return name;
  return base + "/" + name;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The DER of an RSA private key given as PEM text; false for anything else.
bool rsaKeyFromPem(const std::string& pem, Bytes& der) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return false;
  unsigned char* bytes = nullptr;
  const int n = i2d_PrivateKey(key.get(), &bytes);
  if (n <= 0) return false;
  der.assign(bytes, bytes + n);
  OPENSSL_clear_free(bytes, static_cast<size_t>(n));
  return true;
}

bool isRsaKeyDer(const Bytes& der) {
  const unsigned char* p = der.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  return key && EVP_PKEY_base_id(key.get()) == EVP_PKEY_RSA;
}

bool parseByte(const std::string& text, uint8_t& out) {
  Bytes b;
  if (!parseHex(text, b) || b.size() != 1) return false;
  out = b[0];
  return true;
}

std::string hex(const Bytes& bytes) {
  std::string out;
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof(digits), "%02X", b);
    out += digits;
  }
  return out;
}

std::string pathText(const std::vector<uint16_t>& path) {
  std::string out;
  char id[5];
  for (uint16_t p : path) {
    std::snprintf(id, sizeof(id), "%04X", p);
    out += (out.empty() ? "" : "/") + std::string(id);
  }
  return out;
}

}  // namespace

CardDescription& CardDescription::addDf(std::vector<uint16_t> path, Bytes aid) {
  files.push_back(CardFile{std::move(path), true, std::move(aid), {}});
  return *this;
}

CardDescription& CardDescription::addEf(std::vector<uint16_t> path, Bytes content) {
  files.push_back(CardFile{std::move(path), false, {}, std::move(content)});
  return *this;
}

CardDescription& CardDescription::addKey(uint8_t reference, Bytes der) {
  keys.push_back(CardKey{reference, std::move(der)});
  return *this;
}

CardDescription& CardDescription::setPin(const std::string& text, int tries) {
  hasPin = true;
  pin.assign(text.begin(), text.end());
  pinTries = tries;
  return *this;
}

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

bool CardDescription::parse(const std::string& text, CardDescription& out, std::string& error,
                            const std::string& base) {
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
      } else {
        std::stringstream t(tail);
        std::string word;
        std::string name;
        if (t >> word && word == "file") {
          std::string content;
          if (!(t >> name) || !readFile(joined(base, name), content))
            return fail("cannot read the file of an elementary file: " + name);
          file.content.assign(content.begin(), content.end());
        } else if (!parseHex(tail, file.content)) {
          return fail("an elementary file's content is hex or \"file <name>\"");
        }
        if (file.content.size() > 0x7FFF)
          return fail("an elementary file's content is at most 32767 bytes");
      }
      out.files.push_back(file);
    } else if (keyword == "generation") {
      std::stringstream t(rest);
      std::string word;
      t >> word;
      if (word == "older")
        out.generation = CardGeneration::Older;
      else if (word == "newer")
        out.generation = CardGeneration::Newer;
      else
        return fail("generation is older or newer");
    } else if (keyword == "descriptor") {
      if (!parseHex(rest, out.descriptor) || out.descriptor.empty() || out.descriptor.size() > 2)
        return fail("a file descriptor is 1 or 2 bytes");
    } else if (keyword == "version") {
      std::stringstream t(rest);
      std::string word;
      t >> word;
      std::string data;
      std::getline(t, data);
      if (word == "6A88" || word == "6a88") {
        out.hasVersion = false;
        out.version.clear();
      } else if (word == "data" && parseHex(data, out.version) && !out.version.empty() &&
                 out.version.size() <= 256) {
        out.hasVersion = true;
      } else {
        return fail("version is 6A88 or \"data <1 to 256 bytes>\"");
      }
    } else if (keyword == "pin") {
      std::stringstream t(rest);
      std::vector<std::string> w;
      for (std::string word; t >> word;) w.push_back(word);
      Bytes pin;
      size_t at = 0;
      if (w.size() == 4 && w[0] == "hex") {
        if (!parseHex(w[1], pin)) return fail("a PIN in hex is hex digits");
        at = 2;
      } else if (w.size() == 3) {
        pin.assign(w[0].begin(), w[0].end());
        at = 1;
      } else {
        return fail("pin is \"<text> tries <n>\" or \"hex <bytes> tries <n>\"");
      }
      std::stringstream n(w[at + 1]);
      int tries = 0;
      if (w[at] != "tries" || !(n >> tries) || !n.eof() || tries < 1 || tries > 15)
        return fail("a PIN's tries are 1 to 15");
      if (pin.empty() || pin.size() > 255) return fail("a PIN is 1 to 255 bytes");
      out.hasPin = true;
      out.pin = pin;
      out.pinTries = tries;
    } else if (keyword == "key") {
      std::stringstream t(rest);
      std::string reference;
      std::string form;
      std::string value;
      t >> reference >> form >> value;
      CardKey key;
      if (!parseByte(reference, key.reference)) return fail("a key reference is one byte of hex");
      for (const CardKey& k : out.keys)
        if (k.reference == key.reference) return fail("key reference " + reference + " twice");
      if (form == "pem") {
        std::string pem;
        if (!readFile(joined(base, value), pem)) return fail("cannot read the key file " + value);
        if (!rsaKeyFromPem(pem, key.der)) return fail("no RSA private key in " + value);
      } else if (form == "der") {
        if (!parseHex(value, key.der) || !isRsaKeyDer(key.der))
          return fail("the key is not an RSA private key in DER");
      } else {
        return fail("a key is \"<reference> pem <file>\" or \"<reference> der <hex>\"");
      }
      out.keys.push_back(key);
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

std::string CardDescription::text() const {
  const CardDescription& d = *this;
  std::string out = "atr " + hex(d.atr) + "\n";
  out += "chunk " + std::to_string(d.chunk) + "\n";
  out += std::string("generation ") + (d.generation == CardGeneration::Newer ? "newer" : "older") +
         "\n";
  out += "descriptor " + hex(d.descriptor) + "\n";
  out += d.hasVersion ? "version data " + hex(d.version) + "\n" : "version 6A88\n";
  if (d.hasPin) out += "pin hex " + hex(d.pin) + " tries " + std::to_string(d.pinTries) + "\n";
  for (const CardKey& k : d.keys) out += "key " + hex({k.reference}) + " der " + hex(k.der) + "\n";
  for (const CardFile& f : d.files) {
    out += (f.dedicated ? "df " : "ef ") + pathText(f.path);
    if (f.dedicated && !f.aid.empty()) out += " aid " + hex(f.aid);
    if (!f.dedicated) out += " " + hex(f.content);
    out += "\n";
  }
  return out;
}

bool CardDescription::load(const std::string& path, CardDescription& out, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  const size_t slash = path.rfind('/');
  return parse(text.str(), out, error, slash == std::string::npos ? "" : path.substr(0, slash));
}

}  // namespace zph::cards
