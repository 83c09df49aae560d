#include "VaultWire.h"

namespace zph::vault {

namespace {
// Lengths above this are malformed whatever room the buffer has.
constexpr uint32_t kMaxLength = 0x20000000;
constexpr int kMaxVarintBytes = 10;
}  // namespace

void WireWriter::varint(uint32_t value) {
  while (value >= 0x80) {
    out_.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<uint8_t>(value));
}

void WireWriter::field_varint(uint32_t field, uint32_t value) {
  varint(field << 3 | kWireVarint);
  varint(value);
}

void WireWriter::field_bytes(uint32_t field, const uint8_t* data, size_t size) {
  varint(field << 3 | kWireBytes);
  varint(static_cast<uint32_t>(size));
  out_.insert(out_.end(), data, data + size);
}

void WireWriter::field_bytes(uint32_t field, const std::string& bytes) {
  field_bytes(field, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool WireReader::read_varint(uint32_t* value) {
  uint64_t result = 0;
  for (int i = 0; i < kMaxVarintBytes; ++i) {
    if (pos_ == end_) return false;
    uint8_t byte = *pos_++;
    if (i < 5) result |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      *value = static_cast<uint32_t>(result);
      return true;
    }
  }
  return false;
}

bool WireReader::next(WireField* field) {
  if (malformed_ || pos_ == end_) return false;
  uint32_t tag = 0;
  if (!read_varint(&tag)) {
    malformed_ = true;
    return false;
  }
  field->number = tag >> 3;
  field->wire_type = tag & 7;
  if (field->wire_type == kWireVarint) {
    if (!read_varint(&field->value)) malformed_ = true;
  } else if (field->wire_type == kWireBytes) {
    uint32_t length = 0;
    if (!read_varint(&length) || length > kMaxLength || length > static_cast<size_t>(end_ - pos_)) {
      malformed_ = true;
    } else {
      field->data = pos_;
      field->size = length;
      pos_ += length;
    }
  } else {
    malformed_ = true;
  }
  return !malformed_;
}

WireResult WireReader::find(uint32_t number, uint32_t wire_type, WireField* field) const {
  WireReader scan(begin_, static_cast<size_t>(end_ - begin_));
  while (scan.next(field)) {
    if (field->number == number)
      return field->wire_type == wire_type ? WireResult::kFound : WireResult::kMalformed;
  }
  return scan.malformed() ? WireResult::kMalformed : WireResult::kMissing;
}

WireResult WireReader::find_varint(uint32_t number, uint32_t* value) const {
  WireField field;
  WireResult result = find(number, kWireVarint, &field);
  if (result == WireResult::kFound) *value = field.value;
  return result;
}

WireResult WireReader::find_bytes(uint32_t number, const uint8_t** data, size_t* size) const {
  WireField field;
  WireResult result = find(number, kWireBytes, &field);
  if (result == WireResult::kFound) *data = field.data, *size = field.size;
  return result;
}

std::optional<std::u16string> decode_text(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i < size;) {
    uint8_t b = data[i];
    size_t extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : 3;
    if (extra == 3 || i + extra >= size) return std::nullopt;
    uint32_t unit = extra == 0 ? b : extra == 1 ? (b & 0x1F) : (b & 0x0F);
    for (size_t k = 1; k <= extra; ++k) {
      if ((data[i + k] & 0xC0) != 0x80) return std::nullopt;
      unit = unit << 6 | (data[i + k] & 0x3F);
    }
    // Overlong forms are not texts the client writes.
    if ((extra == 1 && unit < 0x80) || (extra == 2 && unit < 0x800)) return std::nullopt;
    text.push_back(static_cast<char16_t>(unit));
    i += extra + 1;
  }
  return text;
}

std::string encode_text(const std::u16string& text) {
  std::string out;
  for (char16_t unit : text) {
    if (unit < 0x80) {
      out.push_back(static_cast<char>(unit));
    } else if (unit < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
      out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
      out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    }
  }
  return out;
}

}  // namespace zph::vault
