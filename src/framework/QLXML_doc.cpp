#include "framework/QLXML_doc.h"

#include <openssl/crypto.h>

#include <new>

#include "base/SecureBuffer.h"
#include "framework/QLXML_reader.h"
#include "framework/QLXML_writer.h"
#include "framework/QL_trace.h"
#include "platform/codepage.h"
#include "platform/text.h"

namespace {

// The wide text inside a wiped buffer of characters + 1 (the terminator stays 0).
WCHAR* wide_text(vyr::zph::base::SecureBuffer& buffer, size_t characters) {
  buffer.resize((characters + 1) * sizeof(WCHAR), false);
  return reinterpret_cast<WCHAR*>(buffer.data());
}

// 8-bit text to wide in one code page; null when the converter fails.
WCHAR* convert(UINT code_page, const BYTE* data, int size, vyr::zph::base::SecureBuffer& out) {
  const auto* narrow = reinterpret_cast<const char*>(data);
  int needed = MultiByteToWideChar(code_page, 0, narrow, size, nullptr, 0);
  if (needed <= 0) return nullptr;
  WCHAR* text = wide_text(out, static_cast<size_t>(needed));
  if (MultiByteToWideChar(code_page, 0, narrow, size, text, needed) != needed) return nullptr;
  return text;
}

}  // namespace

QL_xml_doc* QL_xml_doc::create() {
  QL_trace(u"QL_xml_doc::create", 0);
  return new (std::nothrow) QLXML_doc();
}

QLXML_doc::~QLXML_doc() { clear(); }

void QLXML_doc::free_text(WCHAR* text) {
  QL_trace(u"QL_xml_doc::free_text", 0);
  if (text == nullptr) return;
  // Texts handed out may hold key material.
  OPENSSL_cleanse(text, wcslen(text) * sizeof(WCHAR));
  delete[] text;
}

void QLXML_doc::release() {
  QL_trace(u"QL_xml_doc::release", 0);
  delete this;
}

void QLXML_doc::clear() {
  QL_trace(u"QL_xml_doc::clear", 0);
  if (m_root == nullptr) return;
  m_root->destroy();
  m_root = nullptr;
}

int QLXML_doc::create_document() {
  QL_trace(u"QL_xml_doc::create_document", 0);
  clear();
  m_root = QLXML_node::create(u"?xml");
  if (m_root == nullptr) return 0;
  m_root->set_attribute(u"version", u"1.0");
  return 1;
}

int QLXML_doc::load_text(const WCHAR* text) {
  QL_trace(u"QL_xml_doc::load_text", 0);
  // The text may be one of this document's own texts, which clearing frees.
  QLXML_text_buffer source(QLXML_text_buffer::kLargeBlock);
  source.append(text);
  if (create_document() == 0) return 0;
  if (text == nullptr) return 1;
  const WCHAR* start = source.text();
  if (*start == 0xFEFF) ++start;
  if (QLXML_parse_elements(m_root, start, 1) == nullptr) {
    QL_trace_message(u"QL_xml_doc::load_text", u"the text is not a well-formed document");
    return 0;
  }
  // The text's own declaration replaces the one made above.
  QLXML_node* first = m_root->first_child();
  if (first != nullptr && first->is_declaration()) {
    m_root->detach_child(first);
    m_root->destroy();
    m_root = first;
  }
  return 1;
}

void QLXML_doc::serialise(QLXML_text_buffer& out) {
  out.assign(static_cast<WCHAR>(0xFEFF));
  if (m_root != nullptr) QLXML_write_element(0, m_root, out);
}

WCHAR* QLXML_doc::to_text() {
  QL_trace(u"QL_xml_doc::to_text", 0);
  QLXML_text_buffer out(QLXML_text_buffer::kLargeBlock);
  serialise(out);
  return out.copy_to_heap();
}

QL_xml_node* QLXML_doc::root() {
  QL_trace(u"QL_xml_doc::root", 0);
  return m_root;
}

int QLXML_doc::copy_document(QL_xml_doc* source, QL_xml_doc* target) {
  QL_trace(u"QL_xml_doc::copy_document", 0);
  if (target == nullptr) return 0;
  // Built apart and swapped in, so that a source that is the target is read before its
  // content goes.
  QL_xml_doc_ptr fresh(QL_xml_doc::create());
  if (fresh == nullptr || fresh->create_document() == 0) return 0;
  int result = 1;
  QL_xml_node* source_root = source == nullptr ? nullptr : source->root();
  if (source_root != nullptr)
    result = fresh->root()->copy_children(source_root, fresh->root(), nullptr);
  auto* into = static_cast<QLXML_doc*>(target);
  auto* from = static_cast<QLXML_doc*>(fresh.get());
  into->clear();
  into->m_root = from->m_root;
  from->m_root = nullptr;
  return result;
}

int QLXML_doc::load_bytes(const BYTE* data, size_t size) {
  // File contents may hold key material.
  vyr::zph::base::SecureBuffer converted;
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
    // UTF-16LE after the mark; an odd last byte is not a whole character.
    const size_t characters = (size - 2) / 2;
    WCHAR* text = wide_text(converted, characters);
    for (size_t i = 0; i < characters; ++i)
      text[i] = static_cast<WCHAR>(data[2 + 2 * i] | (data[3 + 2 * i] << 8));
    return load_text(text);
  }
  // Read once as ANSI to find the declared code page, then for real.
  const int length = static_cast<int>(size);
  WCHAR* text = convert(CP_ACP, data, length, converted);
  if (text != nullptr) {
    const UINT code_page = QLXML_detect_code_page(text);
    if (code_page != CP_ACP) text = convert(code_page, data, length, converted);
  }
  if (text == nullptr) {
    QL_trace_last_error(u"QL_xml_doc::load_handle");
    return 0;
  }
  return load_text(text);
}
