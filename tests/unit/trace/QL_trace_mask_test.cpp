#include "framework/QL_trace_mask.h"

#include <gtest/gtest.h>

namespace {

TEST(TraceMask, MasksFromEachMarkerToTheNextAngleBracket) {
  struct Case {
    std::u16string in, out;
  };
  const Case cases[] = {
      {u"pin <secret>123</secret>\n", u"pin <secret>***</secret>\n"},
      {u"<secret>abc\n", u"<secret>****"},  // no later '<': the line end goes too
      {u"<secret>", u"<secret>"},
      {u"<secret><", u"<secret><"},
      {u"a<secret>x<b<secret>yz", u"a<secret>*<b<secret>**"},
      {u"<secret>a<secret>b", u"<secret>*<secret>*"},
      {u"no marker <b>\n", u"no marker <b>\n"},
      {u"<SECRET>case matters", u"<SECRET>case matters"},
      {u"<secre>t", u"<secre>t"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    std::u16string text = c.in;
    QL_trace_mask(text);
    EXPECT_EQ(text, c.out);
  }
}

}  // namespace
