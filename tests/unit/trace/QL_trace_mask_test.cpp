#include "framework/QL_trace_mask.h"

#include <gtest/gtest.h>

namespace {

TEST(TraceMask, MasksFromEachMarkerToItsClosingTag) {
  struct Case {
    std::u16string in, out;
  };
  const Case cases[] = {
      {u"pin <secret>123</secret>\n", u"pin <secret>***</secret>\n"},
      {u"<secret>abc\n", u"<secret>****"},  // never closed: the line end goes too
      {u"<secret>", u"<secret>"},
      {u"<secret></secret>", u"<secret></secret>"},
      // A secret may hold '<' and even the marker itself: only the closing tag ends it.
      {u"<secret>a<b</secret>c", u"<secret>***</secret>c"},
      {u"<secret><", u"<secret>*"},
      {u"<secret>abc<b>x", u"<secret>*******"},
      {u"<secret>a<secret>b</secret>", u"<secret>**********</secret>"},
      {u"a<secret>x<b<secret>yz", u"a<secret>*************"},
      {u"<secret>a</secre", u"<secret>********"},
      {u"<secret>a</SECRET>", u"<secret>**********"},
      {u"<secret>1</secret> and <secret>22</secret>\n",
       u"<secret>*</secret> and <secret>**</secret>\n"},
      {u"<secret>1</secret></secret>", u"<secret>*</secret></secret>"},
      {u"no marker <b>\n", u"no marker <b>\n"},
      {u"<SECRET>case matters", u"<SECRET>case matters"},
      {u"<secre>t", u"<secre>t"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    std::u16string text = c.in;
    QL_trace_mask(text);
    EXPECT_EQ(text, c.out) << "case " << (&c - cases);
  }
}

}  // namespace
