#include "framework/QLXML_entities.h"

#include "framework/QL_trace.h"
#include "platform/text.h"

namespace {

// The five special characters: how the writer spells each, and the name the reader knows.
struct Entity {
  WCHAR character;
  const WCHAR* written;
  const WCHAR* name;
};

constexpr Entity kEntities[] = {
    {u'"', u"&quot;", u"quot"}, {u'&', u"&amp;", u"amp"}, {u'\'', u"&#39;", u"apos"},
    {u'<', u"&lt;", u"lt"},     {u'>', u"&gt;", u"gt"},
};

void append_reference(const WCHAR* name, QLXML_text_buffer& out) {
  for (const Entity& e : kEntities) {
    if (_wcsicmp(name, e.name) == 0) {
      out.append(e.character);
      return;
    }
  }
  if (name[0] != u'#') return;  // unknown names give nothing
  // Hexadecimal forms read as 0 and give nothing, as does a number whose low 16 bits are 0
  // (a NUL would cut the text).
  out.append(static_cast<WCHAR>(static_cast<unsigned>(_wtoi(name + 1)) & 0xFFFFu));
}

}  // namespace

void QLXML_encode_entities(const WCHAR* text, QLXML_text_buffer& out) {
  QL_trace(u"QLXML_encode_entities", 0);
  if (text == nullptr) return;
  for (; *text != 0; ++text) {
    const WCHAR* written = nullptr;
    for (const Entity& e : kEntities)
      if (*text == e.character) written = e.written;
    if (written != nullptr)
      out.append(written);
    else
      out.append(*text);
  }
}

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
