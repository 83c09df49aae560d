#include "SecretInput.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <vector>

#include "platform/codepage.h"

namespace zph::server {

namespace {

constexpr size_t kLargestSecret = 64 * 1024;

struct Fd {
  int fd;
  bool owned;
  ~Fd() {
    if (owned && fd >= 0) ::close(fd);
  }
};

// Grows out in steps, wiping every buffer it leaves behind.
bool read_all(int fd, SecretBytes& out) {
  SecretBytes buffer(4096);
  size_t used = 0;
  for (;;) {
    if (used == buffer.size()) {
      if (buffer.size() >= kLargestSecret) return false;
      SecretBytes bigger(buffer.size() * 2);
      std::copy(buffer.data(), buffer.data() + used, bigger.data());
      buffer = std::move(bigger);
    }
    const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0) return false;
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out = SecretBytes(buffer.data(), used);
  return true;
}

}  // namespace

bool read_secret_file(const std::string& path, SecretBytes& out) {
  const bool from_stdin = path == "-";
  Fd in{from_stdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC), !from_stdin};
  if (in.fd < 0) return false;
  return read_all(in.fd, out);
}

bool read_password_file(const std::string& path, QL_string& out, std::string& error) {
  SecretBytes bytes;
  if (!read_secret_file(path, bytes)) {
    error = "cannot read the password from " + path;
    return false;
  }
  size_t length = bytes.size();
  if (length > 0 && bytes.data()[length - 1] == '\n') --length;
  if (length > 0 && bytes.data()[length - 1] == '\r') --length;
  if (length == 0) {
    error = "the password in " + path + " is empty";
    return false;
  }
  const char* text = reinterpret_cast<const char*>(bytes.data());
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text,
                                        static_cast<int>(length), nullptr, 0);
  if (units <= 0) {
    error = "the password in " + path + " is not UTF-8 text";
    return false;
  }
  std::vector<WCHAR> wide(static_cast<size_t>(units) + 1, 0);
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(length), wide.data(),
                      units);
  bool has_nul = false;
  for (int i = 0; i < units; ++i) has_nul = has_nul || wide[static_cast<size_t>(i)] == 0;
  if (!has_nul) out = wide.data();
  OPENSSL_cleanse(wide.data(), wide.size() * sizeof(WCHAR));
  if (has_nul) {
    error = "the password in " + path + " holds a NUL character";
    return false;
  }
  return true;
}

}  // namespace zph::server
