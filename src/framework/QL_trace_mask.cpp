#include "framework/QL_trace_mask.h"

void QL_trace_mask(std::u16string& text) {
  static const std::u16string kMarker = u"<secret>";
  size_t pos = text.find(kMarker);
  while (pos != std::u16string::npos) {
    size_t run = pos + kMarker.size();
    while (run < text.size() && text[run] != u'<') text[run++] = u'*';
    pos = text.find(kMarker, run);
  }
}
