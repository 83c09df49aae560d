// The document's file and handle operations. Files hold the serialised text as UTF-16LE
// bytes, mark included; loading also takes 8-bit files (see load_bytes).
#include "base/SecureBuffer.h"
#include "framework/QLXML_doc.h"
#include "framework/QL_trace.h"
#include "platform/files.h"

namespace {

// Documents are small; this keeps sizes, buffers and conversions far from any wrap.
constexpr ULONGLONG kMaxFileBytes = 64ull * 1024 * 1024;

class OpenFile {
 public:
  explicit OpenFile(HANDLE file) : m_file(file) {}
  ~OpenFile() {
    if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  HANDLE get() const { return m_file; }

 private:
  HANDLE m_file;
};

// Opens with the document's sharing; traces a failure under the caller's name.
HANDLE open_file(const WCHAR* path, DWORD access, DWORD disposition, const WCHAR* caller) {
  HANDLE file = CreateFileW(path, access, FILE_SHARE_READ, nullptr, disposition,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) QL_trace_last_error(caller);
  return file;
}

}  // namespace

int QLXML_doc::load_file(const WCHAR* path) {
  QL_trace(u"QL_xml_doc::load_file", 0);
  OpenFile file(open_file(path, GENERIC_READ, OPEN_EXISTING, u"QL_xml_doc::load_file"));
  if (file.get() == INVALID_HANDLE_VALUE) return 0;
  return load_handle(file.get());
}

int QLXML_doc::load_handle(HANDLE file) {
  QL_trace(u"QL_xml_doc::load_handle", 0);
  if (file == INVALID_HANDLE_VALUE) return 0;
  LARGE_INTEGER start{};
  LARGE_INTEGER size{};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !GetFileSizeEx(file, &size)) {
    QL_trace_last_error(u"QL_xml_doc::load_handle");
    return 0;
  }
  if (size.QuadPart <= 0) return 0;
  // The whole 64-bit size counts: a big file must not wrap into a small buffer.
  if (static_cast<ULONGLONG>(size.QuadPart) > kMaxFileBytes) {
    QL_trace_message(u"QL_xml_doc::load_handle", u"the file is larger than %I64u bytes",
                     kMaxFileBytes);
    return 0;
  }
  const auto total = static_cast<DWORD>(size.QuadPart);
  vyr::zph::base::SecureBuffer bytes;  // the contents may hold key material
  bytes.resize(static_cast<size_t>(total) + 2, false);
  DWORD have = 0;
  while (have < total) {
    DWORD done = 0;
    if (!ReadFile(file, bytes.data() + have, total - have, &done, nullptr)) {
      QL_trace_last_error(u"QL_xml_doc::load_handle");
      return 0;
    }
    if (done == 0) break;  // the file shrank while we read it
    have += done;
  }
  if (have == 0) return 0;
  return load_bytes(bytes.data(), have);
}

int QLXML_doc::save_file(const WCHAR* path) {
  QL_trace(u"QL_xml_doc::save_file", 0);
  if (m_root == nullptr) return 0;
  OpenFile file(
      open_file(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, u"QL_xml_doc::save_file"));
  if (file.get() == INVALID_HANDLE_VALUE) return 0;
  return save_handle(file.get());
}

int QLXML_doc::save_handle(HANDLE file) {
  QL_trace(u"QL_xml_doc::save_handle", 0);
  if (m_root == nullptr || file == INVALID_HANDLE_VALUE) return 0;
  QLXML_text_buffer text(QLXML_text_buffer::kLargeBlock);
  serialise(text);
  if (text.length() > kMaxFileBytes / 2) {
    QL_trace_message(u"QL_xml_doc::save_handle", u"the document is too large to save");
    return 0;
  }
  const size_t count = text.length() * 2;
  vyr::zph::base::SecureBuffer bytes;
  bytes.resize(count, false);
  uint8_t* out = bytes.data();
  const WCHAR* in = text.text();
  for (size_t i = 0; i < text.length(); ++i) {
    out[2 * i] = static_cast<BYTE>(in[i] & 0xFF);
    out[2 * i + 1] = static_cast<BYTE>(in[i] >> 8);
  }
  DWORD written = 0;
  BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(count), &written, nullptr);
  if (!ok) QL_trace_last_error(u"QL_xml_doc::save_handle");
  return ok;
}
