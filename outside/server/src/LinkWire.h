// Framing and field coding of the server link (see server/ServerLink.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zph::server {

// A frame larger than this is refused, so a bad peer cannot make us allocate without bound.
constexpr uint32_t kMaxFrameBytes = 64u * 1024u * 1024u;

class WireWriter {
 public:
  WireWriter& u8(uint8_t v);
  WireWriter& u32(uint32_t v);
  WireWriter& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  WireWriter& i64(int64_t v);
  WireWriter& bytes(const std::string& v);
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// Reads fields in order; any read past the end makes ok() false for good.
class WireReader {
 public:
  explicit WireReader(const std::string& data) : data_(data) {}
  uint8_t u8();
  uint32_t u32();
  int32_t i32() { return static_cast<int32_t>(u32()); }
  int64_t i64();
  std::string bytes();
  bool ok() const { return ok_; }
  bool at_end() const { return pos_ == data_.size(); }

 private:
  bool take(size_t n);

  const std::string& data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Whole-frame I/O on a stream socket; false on a closed peer, an I/O error or an oversized frame.
bool write_frame(int fd, const std::string& body);
bool read_frame(int fd, std::string& body);

std::string utf16le_bytes(const std::u16string& text);
std::u16string from_utf16le_bytes(const std::string& bytes);

}  // namespace zph::server
