#include "framework/QLXML_entities.h"

#include "framework/QL_trace.h"
#include "platform/text.h"

void QLXML_encode_entities(const WCHAR* text, QLXML_text_buffer& out) {
  QL_trace(u"QLXML_encode_entities", 0);
  if (text == nullptr) return;
  for (; *text != 0; ++text) {
    switch (*text) {
      case u'"': out.append(u"&quot;"); break;
      case u'&': out.append(u"&amp;"); break;
      case u'\'': out.append(u"&#39;"); break;
      case u'<': out.append(u"&lt;"); break;
      case u'>': out.append(u"&gt;"); break;
      default: out.append(*text); break;
    }
  }
}

namespace {

void append_reference(const WCHAR* name, QLXML_text_buffer& out) {
  if (_wcsicmp(name, u"amp") == 0) {
    out.append(u'&');
  } else if (_wcsicmp(name, u"quot") == 0) {
    out.append(u'"');
  } else if (_wcsicmp(name, u"apos") == 0) {
    out.append(u'\'');
  } else if (_wcsicmp(name, u"lt") == 0) {
    out.append(u'<');
  } else if (_wcsicmp(name, u"gt") == 0) {
    out.append(u'>');
  } else if (name[0] == u'#') {
    // Hexadecimal forms read as 0 and give nothing, as does a number whose low 16 bits
    // are 0 (a NUL would cut the text).
    auto c = static_cast<WCHAR>(static_cast<unsigned>(_wtoi(name + 1)) & 0xFFFFu);
    out.append(c);
  }
}

}  // namespace

void QLXML_decode_entities(const WCHAR* text, QLXML_text_buffer& out) {
  QL_trace(u"QLXML_decode_entities", 0);
  if (text == nullptr) return;
  // A '&' starts a reference only when some ';' follows it; knowing the last ';' keeps
  // the scan linear.
  const WCHAR* last_semicolon = wcsrchr(text, u';');
  QLXML_text_buffer name;
  const WCHAR* run = text;  // start of the characters not yet copied
  for (const WCHAR* p = text; *p != 0; ++p) {
    if (*p != u'&' || last_semicolon == nullptr || p > last_semicolon) continue;
    out.append(run, static_cast<size_t>(p - run));
    const WCHAR* end = wcschr(p, u';');
    name.clear();
    name.append(p + 1, static_cast<size_t>(end - p - 1));
    append_reference(name.text(), out);
    p = end;
    run = end + 1;
  }
  out.append(run);
}
