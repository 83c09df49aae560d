// One vault-driver request and its reply. The request body is written field by field in the
// protocol-buffer wire format (varints and length-delimited fields only), framed behind the
// driver's header and sent with one device-control call; the reply body is then read field
// by field. Every result is a signed 32-bit status: negative is failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win32.h"

namespace vyr::zph::base {
class SecureBuffer;
}
class NK_vault_driver_com;

class ProtocolBuffersDriverCall {
 public:
  static constexpr DWORD kIoControlCode = 0x222EEC;
  static constexpr uint32_t kMagic = 0xCAFEBEEF;
  static constexpr size_t kHeaderSize = 16;
  static constexpr uint32_t kInitialReplyRoom = 1024;
  // Longest length-delimited field, and longest reply body, that a reply may announce.
  static constexpr uint32_t kMaxLength = 0x20000000;
  // A driver that keeps asking for more room is answered as a framing failure after this
  // many sends of one request.
  static constexpr int kMaxSends = 4;

  // Statuses of this side; the driver's are OR-ed with kDriverStatusBit before callers see them.
  static constexpr int32_t kDriverStatusBit = 0x10000000;
  static constexpr int32_t kMalformed = static_cast<int32_t>(0xC000A083u);
  static constexpr int32_t kFieldMissing = static_cast<int32_t>(0xC0000225u);
  static constexpr int32_t kBadGuidLength = static_cast<int32_t>(0xC0000023u);
  static constexpr int32_t kNoMemory = static_cast<int32_t>(0xC000009Au);
  static constexpr int32_t kRequestNoMemory = kNoMemory | kDriverStatusBit;

  enum WireType : uint32_t { kVarint = 0, kLengthDelimited = 2 };

  explicit ProtocolBuffersDriverCall(const NK_vault_driver_com& client);
  ~ProtocolBuffersDriverCall();
  ProtocolBuffersDriverCall(const ProtocolBuffersDriverCall&) = delete;
  ProtocolBuffersDriverCall& operator=(const ProtocolBuffersDriverCall&) = delete;

  // Writing the request body.
  void writeVarint(uint32_t value);
  void writeVarintField(uint32_t field, uint32_t value);
  void writeBytes(uint32_t field, const void* data, size_t length);
  // Narrow text taken as Latin-1.
  void writeStringA(uint32_t field, const char* text);
  void writeStringA(uint32_t field, const char* text, size_t length);
  // Each UTF-16 unit on its own as 1, 2 or 3 UTF-8 bytes.
  void writeStringW(uint32_t field, const WCHAR* text);
  size_t requestLength() const { return m_requestLength; }
  // The request body as written; null before the first write.
  const uint8_t* requestBytes() const { return m_request; }

  // Frames and sends the request; 0 with the reply body in place, or the failure. The request
  // body is zero-filled afterwards whatever the outcome.
  int32_t callUnchecked();
  // Field 0 of the reply as status | kDriverStatusBit, 0 when absent.
  int32_t readStatus();

  // Reading the reply body. findField scans from the start of the current range and leaves
  // the read position at the first field with that number, just after its tag. Without found
  // a missing field answers kFieldMissing; with it, 0 and *found false.
  int32_t findField(uint32_t field, bool* found = nullptr);
  void rewind() { m_position = m_start; }
  // The next field's tag at the read position; *end true when the range has ended.
  int32_t nextField(uint32_t* field, uint32_t* wireType, bool* end);
  int32_t expectWireType(uint32_t wireType);
  int32_t skipField();
  int32_t readVarint(uint32_t* value);
  int32_t readLengthDelimited(const uint8_t** data, size_t* length);
  // A length-delimited text as UTF-16, into out (which is replaced).
  int32_t readStringW(std::u16string& out);
  // The same text into a secure buffer, its UTF-16 units with a terminating zero.
  int32_t readStringW(vyr::zph::base::SecureBuffer& out);

  // Narrows reading to the content of a nested record; restoreRange goes back to the range
  // saved by the matching enterRange, with the read position after the nested record.
  struct Range {
    const uint8_t* start;
    const uint8_t* position;
    const uint8_t* end;
  };
  Range enterRange(const uint8_t* data, size_t length);
  void restoreRange(const Range& saved);

  // UTF-8 of the 1-, 2- and 3-byte forms to UTF-16 units; with out null only counts them.
  static int32_t readUtf8(const uint8_t* data, size_t length, char16_t* out, size_t* units);

 private:
  void append(const void* data, size_t length);
  bool reserve(size_t needed);
  // A length-delimited field at the read position checked as text; units counted.
  int32_t readText(const uint8_t** data, size_t* length, size_t* units);
  void releaseRequest();
  void releaseReply();

  HANDLE m_device;
  uint8_t* m_request = nullptr;
  size_t m_requestLength = 0;  // what was written, also when a write did not fit
  size_t m_requestCapacity = 0;
  uint8_t* m_reply = nullptr;
  size_t m_replySize = 0;
  const uint8_t* m_start = nullptr;
  const uint8_t* m_position = nullptr;
  const uint8_t* m_end = nullptr;
  uint32_t m_wireType = kVarint;  // of the field whose tag was read last
};
