#include "framework/QLXML_reader.h"

#include "framework/QL_trace.h"
#include "platform/codepage.h"
#include "platform/text.h"

namespace {

bool starts_with(const WCHAR* p, const WCHAR* prefix) {
  for (; *prefix != 0; ++p, ++prefix)
    if (*p != *prefix) return false;
  return true;
}

const WCHAR* skip_white(const WCHAR* p) {
  while (iswspace(*p)) ++p;
  return p;
}

const WCHAR* find_char(const WCHAR* p, WCHAR c) {
  while (*p != 0 && *p != c) ++p;
  return p;
}

// After a start tag without children: the element's text, without CR, LF, comments before it
// and white space around it. False when no '<' follows.
bool read_element_text(const WCHAR* p, QLXML_text_buffer& text) {
  p = QLXML_skip_space(p);
  for (; *p != 0 && *p != u'<'; ++p)
    if (*p != u'\r' && *p != u'\n') text.append(*p);
  text.trim_trailing_space();
  return *p == u'<';
}

// From where an element's content ended: its closing tag, whose name must match. Answers
// the position after the closing name, or null.
const WCHAR* read_closing_tag(QLXML_node* element, const WCHAR* p) {
  p = find_char(QLXML_skip_space(p), u'<');
  if (*p == 0) return nullptr;
  p = QLXML_skip_space(p);
  if (p[0] != u'<' || p[1] != u'/') return nullptr;
  QLXML_text_buffer name;
  p = skip_white(QLXML_read_tag_name(p + 2, name));
  if (name.compare_nocase(element->name()) != 0) return nullptr;
  return p;
}

}  // namespace

const WCHAR* QLXML_skip_space(const WCHAR* p) {
  for (;;) {
    p = skip_white(p);
    if (!starts_with(p, u"<!--")) return p;
    const WCHAR* end = wcsstr(p + 4, u"-->");
    if (end == nullptr) return p + wcslen(p);
    p = end + 3;
  }
}

const WCHAR* QLXML_read_tag_name(const WCHAR* p, QLXML_text_buffer& name) {
  p = skip_white(p);
  const WCHAR* start = p;
  while (*p != 0 && *p != u' ' && *p != u'/' && *p != u'>') ++p;
  name.clear();
  name.append(start, static_cast<size_t>(p - start));
  return p;
}

const WCHAR* QLXML_parse_attributes(QLXML_node* element, const WCHAR* p, bool& self_closed) {
  QL_trace(u"QLXML_parse_attributes", 0);
  self_closed = false;
  const bool declaration = element->is_declaration();
  QLXML_text_buffer name;
  QLXML_text_buffer value;
  p = QLXML_skip_space(p);
  while (*p != 0 && *p != u'>' && *p != u'/') {
    const WCHAR* start = p;
    while (*p != 0 && *p != u'=' && *p != u'>') ++p;
    if (*p != u'=') return nullptr;  // an attribute needs a value
    name.clear();
    name.append(start, static_cast<size_t>(p - start));
    name.trim_trailing_space();

    p = skip_white(p + 1);
    const WCHAR quote = *p;
    if (quote != u'"' && quote != u'\'') return nullptr;
    value.clear();
    for (++p; *p != quote; ++p) {
      if (*p == 0 || *p == u'>') return nullptr;
      if (*p != u'\r' && *p != u'\n') value.append(*p);
    }
    if (element->set_attribute_decoded(name.text(), value.text()) == 0) return nullptr;

    p = QLXML_skip_space(p + 1);
    if (*p == u'/') {
      if (p[1] != u'>') return nullptr;
      self_closed = true;
      ++p;
      break;
    }
    if (*p == u'?' && declaration) ++p;  // the "?>" that ends the declaration
  }
  if (*p == u'/') {
    if (p[1] != u'>') return nullptr;
    self_closed = true;
    ++p;
  }
  if (*p != u'>') return nullptr;
  return QLXML_skip_space(p + 1);
}

const WCHAR* QLXML_parse_elements(QLXML_node* parent, const WCHAR* p, int depth) {
  QL_trace(u"QLXML_parse_elements", 0);
  QLXML_text_buffer name;
  for (;;) {
    if (*p == 0) return p;
    // Text between elements is not kept.
    p = find_char(QLXML_skip_space(p), u'<');
    if (*p == 0) return p;
    p = QLXML_skip_space(p);
    if (*p != 0 && p[1] == u'/') return p;  // a closing tag: the caller checks it
    if (*p != u'<') return nullptr;         // text after a comment

    p = QLXML_read_tag_name(p + 1, name);
    if (*p == 0) return nullptr;
    if (depth > kQLXML_max_depth) {
      QL_trace_message(u"QLXML_parse_elements", u"elements nested deeper than %d",
                       kQLXML_max_depth);
      return nullptr;
    }
    QL_xml_node_ptr owner(QLXML_node::create(name.text()));
    QLXML_node* element = QLXML_node::from(owner.get());
    if (element == nullptr) return nullptr;
    p = skip_white(p);

    bool self_closed = false;
    const WCHAR* content = QLXML_parse_attributes(element, p, self_closed);
    if (content == nullptr) return nullptr;
    if (self_closed) {
      parent->append_child(owner.release());
      p = content;
      continue;
    }

    const WCHAR* content_end = QLXML_parse_elements(element, content, depth + 1);
    if (content_end == nullptr) return nullptr;
    const bool declaration = element->is_declaration();
    if (!element->has_children() && !declaration) {
      QLXML_text_buffer text;
      if (!read_element_text(content, text)) return nullptr;
      element->set_text_decoded(text.text());
    }
    if (declaration) {
      // The declaration has no closing tag and keeps everything after it.
      parent->append_child(owner.release());
      p = content_end;
      continue;
    }

    p = read_closing_tag(element, content_end);
    if (p == nullptr) return nullptr;
    parent->append_child(owner.release());
  }
}

UINT QLXML_detect_code_page(const WCHAR* text) {
  QL_trace(u"QLXML_detect_code_page", 0);
  if (text == nullptr) return CP_ACP;
  const WCHAR* p = QLXML_skip_space(find_char(QLXML_skip_space(text), u'<'));
  if (*p != u'<') return CP_ACP;
  QLXML_text_buffer name;
  p = skip_white(QLXML_read_tag_name(p + 1, name));
  if (name.compare_nocase(u"?xml") != 0) return CP_ACP;
  QL_xml_node_ptr declaration(QLXML_node::create(name.text()));
  if (declaration == nullptr) return CP_ACP;
  bool self_closed = false;
  if (QLXML_parse_attributes(QLXML_node::from(declaration.get()), p, self_closed) == nullptr)
    return CP_ACP;
  return _wcsicmp(declaration->get_attribute(u"encoding"), u"UTF-8") == 0 ? CP_UTF8 : CP_ACP;
}
