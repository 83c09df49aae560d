#include "framework/QLXML_writer.h"

#include "framework/QLXML_entities.h"
#include "framework/QL_trace.h"

namespace {

void write_indent(int depth, QLXML_text_buffer& out) {
  for (int i = 0; i < depth; ++i) out.append(u"  ");
}

}  // namespace

void QLXML_write_element(int depth, QLXML_node* element, QLXML_text_buffer& out) {
  QL_trace(u"QLXML_write_element", 0);
  const bool declaration = element->is_declaration();
  write_indent(depth, out);
  out.append(u'<');
  out.append(element->name());
  for (QLXML_attrib* a = element->first_attribute(); a != nullptr; a = a->next()) {
    out.append(u' ');
    out.append(a->name());
    out.append(u"=\"");
    QLXML_encode_entities(a->value(), out);
    out.append(u'"');
  }
  const WCHAR* text = element->text();
  if (*text != 0) {
    out.append(u'>');
    QLXML_encode_entities(text, out);
  } else if (element->first_child() != nullptr) {
    if (declaration) out.append(u'?');
    out.append(u">\r\n");
    for (QLXML_node* c = element->first_child(); c != nullptr; c = c->next_sibling())
      QLXML_write_element(depth + 1, c, out);
    write_indent(depth, out);
  } else {
    if (declaration) out.append(u'?');
    out.append(u'>');
    if (!element->has_attributes()) {
      out.append(u"\r\n");
      write_indent(depth, out);
    }
  }
  if (declaration) return;
  out.append(u"</");
  out.append(element->name());
  out.append(u">\r\n");
}
