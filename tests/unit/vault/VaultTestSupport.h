// Shared by the vault tests: a fresh ZPH_ROOT per test, hand-built request buffers and a
// device call that offers the room the way the system's client does (one buffer of
// max(n, R) + 16 bytes for both directions).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/files.h"
#include "platform/settings.h"

namespace zph::vault::test {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Field tag and length for a length-delimited field of under 128 bytes.
inline Bytes ld(uint8_t tag, const Bytes& content) {
  return cat({{tag, static_cast<uint8_t>(content.size())}, content});
}

inline Bytes guid_of(uint8_t last) {
  Bytes g = {0x2B, 0xBF, 0x70, 0x96, 0xB0, 0xDA, 0x98, 0x41,
             0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x00};
  g[15] = last;
  return g;
}

// Operation 4 as the client writes it: 3, 8, 2, 4, 5, 6, 7, then 10 = 1.
inline Bytes load_body(uint8_t guid_last, const std::string& context = "1",
                       const std::string& provider = "ZPH Auth Provider") {
  return cat({{0x08, 0x04, 0x18, 0x1F},
              ld(0x42, {1, 2, 3, 4}),
              ld(0x12, guid_of(guid_last)),
              ld(0x22, text(provider)),
              ld(0x2A, text(context)),
              ld(0x32, text("Key")),
              {0x38, 0x01, 0x50, 0x01}});
}

inline uint32_t u32_at(const Bytes& b, size_t offset) {
  return static_cast<uint32_t>(b[offset]) | static_cast<uint32_t>(b[offset + 1]) << 8 |
         static_cast<uint32_t>(b[offset + 2]) << 16 | static_cast<uint32_t>(b[offset + 3]) << 24;
}

// The vault device opened as the system's client opens it.
inline HANDLE open_vault() {
  return CreateFileW(u"\\\\.\\VyrQOLMV", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

struct Reply {
  BOOL ok = FALSE;
  DWORD error = 0;
  DWORD returned = 0;
  Bytes out;  // the bytes returned
  uint32_t magic() const { return u32_at(out, 0); }
  uint32_t status() const { return u32_at(out, 8); }
  uint32_t length() const { return u32_at(out, 12); }
  Bytes body() const { return Bytes(out.begin() + 16, out.end()); }
};

inline Reply call_raw(HANDLE device, const Bytes& input, DWORD room, DWORD code = 0x222EEC) {
  Bytes buffer(std::max<size_t>(input.size(), room) + 16, 0);
  std::copy(input.begin(), input.end(), buffer.begin());
  Reply r;
  r.ok = DeviceIoControl(device, code, buffer.data(), static_cast<DWORD>(input.size()),
                         buffer.data(), room, &r.returned, nullptr);
  r.error = GetLastError();
  r.out.assign(buffer.begin(), buffer.begin() + r.returned);
  return r;
}

// The body framed with the magic and 12 zero bytes, sent with R + 16 bytes of room.
inline Reply call(HANDLE device, const Bytes& body, DWORD reply_room = 1024) {
  return call_raw(device, cat({{0xEF, 0xBE, 0xFE, 0xCA}, Bytes(12, 0), body}), reply_room + 16);
}

class TempRoot {
 public:
  TempRoot() {
    char pattern[] = "/tmp/zph-vault-XXXXXX";
    path_ = mkdtemp(pattern);
    setenv("ZPH_ROOT", path_.c_str(), 1);
    zph::platform::reset_root();
  }
  ~TempRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    zph::platform::reset_root();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zph::vault::test
