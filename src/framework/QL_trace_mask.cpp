#include "framework/QL_trace_mask.h"

void QL_trace_mask(std::u16string& text) {
  static const std::u16string kMarker = u"<secret>";
  static const std::u16string kClosing = u"</secret>";
  size_t pos = text.find(kMarker);
  while (pos != std::u16string::npos) {
    const size_t run = pos + kMarker.size();
    // Only the closing tag ends a secret: a secret may itself hold '<'.
    size_t end = text.find(kClosing, run);
    if (end == std::u16string::npos) end = text.size();
    for (size_t i = run; i < end; ++i) text[i] = u'*';
    pos = text.find(kMarker, end);
  }
}
