#include "LinkWire.h"

#include <sys/socket.h>

#include <cerrno>

namespace zph::server {

WireWriter& WireWriter::u8(uint8_t v) {
  data_.push_back(static_cast<char>(v));
  return *this;
}

WireWriter& WireWriter::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) data_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return *this;
}

WireWriter& WireWriter::i64(int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) data_.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
  return *this;
}

WireWriter& WireWriter::bytes(const std::string& v) {
  u32(static_cast<uint32_t>(v.size()));
  data_ += v;
  return *this;
}

bool WireReader::take(size_t n) {
  if (!ok_ || data_.size() - pos_ < n) {
    ok_ = false;
    return false;
  }
  return true;
}

uint8_t WireReader::u8() {
  if (!take(1)) return 0;
  return static_cast<uint8_t>(data_[pos_++]);
}

uint32_t WireReader::u32() {
  if (!take(4)) return 0;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(data_[pos_++])) << (8 * i);
  return v;
}

int64_t WireReader::i64() {
  if (!take(8)) return 0;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(data_[pos_++])) << (8 * i);
  return static_cast<int64_t>(v);
}

std::string WireReader::bytes() {
  const uint32_t n = u32();
  if (!take(n)) return {};
  std::string v = data_.substr(pos_, n);
  pos_ += n;
  return v;
}

namespace {

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_all(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

bool write_frame(int fd, const std::string& body) {
  if (body.size() > kMaxFrameBytes) return false;
  WireWriter header;
  header.u32(static_cast<uint32_t>(body.size()));
  return write_all(fd, header.data().data(), 4) && write_all(fd, body.data(), body.size());
}

bool read_frame(int fd, std::string& body) {
  std::string header(4, '\0');
  if (!read_all(fd, header.data(), 4)) return false;
  WireReader reader(header);
  const uint32_t n = reader.u32();
  if (n > kMaxFrameBytes) return false;
  body.assign(n, '\0');
  return read_all(fd, body.data(), n);
}

std::string utf16le_bytes(const std::u16string& text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

std::u16string from_utf16le_bytes(const std::string& bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                        (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  }
  return out;
}

}  // namespace zph::server
