// The vault's side of the body encoding: protocol-buffer wire format with varints and
// length-delimited fields only, 32-bit values, first field of a number wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "SecretBytes.h"

namespace zph::vault {

enum WireType : uint32_t { kWireVarint = 0, kWireBytes = 2 };

class WireWriter {
 public:
  void varint(uint32_t value);
  void field_varint(uint32_t field, uint32_t value);
  void field_bytes(uint32_t field, const uint8_t* data, size_t size);
  void field_bytes(uint32_t field, const SecretBytes& bytes) {
    field_bytes(field, bytes.data(), bytes.size());
  }
  void field_bytes(uint32_t field, const std::string& bytes);
  const SecretBytes& bytes() const { return out_; }
  SecretBytes take() { return std::move(out_); }

 private:
  SecretBytes out_;
};

struct WireField {
  uint32_t number = 0;
  uint32_t wire_type = 0;
  uint32_t value = 0;             // varint fields
  const uint8_t* data = nullptr;  // length-delimited fields
  size_t size = 0;
};

enum class WireResult { kFound, kMissing, kMalformed };

class WireReader {
 public:
  WireReader(const uint8_t* data, size_t size) : begin_(data), end_(data + size) {}

  // Walks the fields in order; false at the end or at a malformed field (malformed() says).
  bool next(WireField* field);
  bool malformed() const { return malformed_; }
  void rewind() { pos_ = begin_, malformed_ = false; }

  // The first field with the number, scanning from the start; a field of another wire type
  // than asked for is malformed.
  WireResult find_varint(uint32_t number, uint32_t* value) const;
  WireResult find_bytes(uint32_t number, const uint8_t** data, size_t* size) const;

 private:
  WireResult find(uint32_t number, uint32_t wire_type, WireField* field) const;
  bool read_varint(uint32_t* value);

  const uint8_t* begin_;
  const uint8_t* end_;
  const uint8_t* pos_ = begin_;
  bool malformed_ = false;
};

// Texts on the wire are UTF-8 in the 1-, 2- and 3-byte forms, one UTF-16 unit each.
std::optional<std::u16string> decode_text(const uint8_t* data, size_t size);
std::string encode_text(const std::u16string& text);

}  // namespace zph::vault
