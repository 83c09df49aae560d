#include "auth/Smartcard/TlvNode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "unit/CaseName.h"

using vyr::zph::auth::kTlvMaxDepth;
using vyr::zph::auth::parseTlv;
using vyr::zph::auth::TlvNode;

namespace {

using Bytes = std::vector<uint8_t>;

// The tree in a compact text: "class/tag[value]{children}" for each element, elements of a list
// separated by ",", an unparsed element as "?".
std::string describe(const TlvNode* node) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  auto put = [&](const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) {
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  };
  for (const TlvNode* n = node; n != nullptr; n = n->next()) {
    if (n != node) out += ",";
    if (!n->parsed()) {
      out += "?";
      continue;
    }
    out += std::to_string(n->tagClass()) + "/";
    put(n->tag());
    if (n->firstChild() != nullptr) {
      out += "{" + describe(n->firstChild()) + "}";
    } else {
      out += "[";
      put(n->value());
      out += "]";
    }
  }
  return out;
}

struct ParseCase {
  const char* name;
  Bytes input;
  bool result;
  const char* tree;
};

class ParseTlvTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTlvTable, BuildsTheTree) {
  const ParseCase& c = GetParam();
  TlvNode root;
  EXPECT_EQ(parseTlv(c.input.data(), c.input.size(), root), c.result);
  EXPECT_EQ(describe(&root), c.tree);
}

// Each linked element points back at the one before it.
TEST_P(ParseTlvTable, LinksBack) {
  const ParseCase& c = GetParam();
  TlvNode root;
  parseTlv(c.input.data(), c.input.size(), root);
  std::vector<const TlvNode*> heads{&root};
  while (!heads.empty()) {
    const TlvNode* head = heads.back();
    heads.pop_back();
    EXPECT_EQ(head->previous(), nullptr);
    for (const TlvNode* n = head; n != nullptr; n = n->next()) {
      if (n->next() != nullptr) {
        EXPECT_EQ(n->next()->previous(), n);
      }
      if (n->firstChild() != nullptr) heads.push_back(n->firstChild());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTlvTable,
    ::testing::Values(
        ParseCase{"SequenceWithTwoPrimitives",
                  {0x30, 0x06, 0x04, 0x02, 0x50, 0x15, 0x02, 0x00},
                  true,
                  "0/10{0/04[5015],0/02[]}"},
        ParseCase{"ContextListHoldingSequence",
                  {0xA1, 0x04, 0x30, 0x02, 0x05, 0x00},
                  true,
                  "2/01{0/10{0/05[]}}"},
        ParseCase{"EmptyList", {0x30, 0x00}, false, "?"},
        ParseCase{"ListWithOneByte", {0x30, 0x01, 0x05}, false, "?"},
        ParseCase{"TwoByteTag", {0x5F, 0x20, 0x02, 0x41, 0x42}, true, "1/1F20[4142]"},
        ParseCase{"ThreeByteTag", {0x9F, 0x81, 0x01, 0x01, 0x07}, true, "2/1F8101[07]"},
        ParseCase{"TagRunsOffTheEnd", {0x5F, 0x81}, false, "?"},
        ParseCase{"FourLengthBytes",
                  {0x04, 0x84, 0x00, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5},
                  true,
                  "0/04[0102030405]"},
        ParseCase{"FiveLengthBytes", {0x04, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x41}, false, "?"},
        ParseCase{"LengthBytesBeyondInput", {0x04, 0x82, 0x01}, false, "?"},
        // 4-byte lengths near 2^32 must not wrap past the bytes left.
        ParseCase{"HugeLengthFails", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x41}, false, "?"},
        ParseCase{"LengthOneShort", {0x04, 0x03, 0x41, 0x42}, false, "?"},
        ParseCase{"IndefiniteLength", {0x30, 0x80, 0x04, 0x00, 0x00, 0x00}, false, "?"},
        // The indefinite form only fails a constructed element; a primitive reads 0 bytes.
        ParseCase{"PrimitiveWith80", {0x04, 0x80}, true, "0/04[]"},
        ParseCase{"ZeroPaddingEndsTheList",
                  {0x30, 0x03, 0x04, 0x01, 0x41, 0x00, 0x00},
                  true,
                  "0/10{0/04[41]},?"},
        ParseCase{"LeadingZeros", {0x00, 0x00, 0x04, 0x00}, false, "?"},
        ParseCase{"OneByte", {0x04}, false, "?"},
        ParseCase{"SetIsAList", {0x31, 0x02, 0x04, 0x00}, true, "0/11{0/04[]}"},
        // Lists are chosen by tag number alone, whatever the constructed bit says.
        ParseCase{"PrimitiveBitSequence", {0x10, 0x02, 0x04, 0x00}, true, "0/10{0/04[]}"},
        ParseCase{"ContextNineKeepsItsValue", {0xA9, 0x02, 0x04, 0x00}, true, "2/09[0400]"},
        ParseCase{"ContextZeroKeepsItsValue", {0xA0, 0x02, 0x04, 0x00}, true, "2/00[0400]"},
        ParseCase{"ApplicationSixteenKeepsItsValue", {0x70, 0x02, 0x04, 0x00}, true, "1/10[0400]"},
        // A failed child fails its list; the elements after the failed one are never made.
        ParseCase{"FailedChildFailsTheList", {0x30, 0x02, 0x30, 0x00, 0x04, 0x00}, false, "?"},
        ParseCase{
            "FailedSecondElementStays", {0x04, 0x00, 0x30, 0x00, 0x04, 0x00}, true, "0/04[],?"},
        ParseCase{"FailedChildSiblingEndsTheChildList",
                  {0x30, 0x05, 0x04, 0x00, 0x04, 0x05, 0x41, 0x02, 0x00},
                  true,
                  "0/10{0/04[],?},0/02[]"}),
    [](const auto& info) { return zph::test::caseName(info.param.name); });

Bytes nested(int levels) {
  Bytes inner{0x04, 0x01, 0x41};
  for (int i = 0; i < levels; ++i) {
    const size_t n = inner.size();
    Bytes outer{0x30,
                0x84,
                static_cast<uint8_t>(n >> 24),
                static_cast<uint8_t>(n >> 16),
                static_cast<uint8_t>(n >> 8),
                static_cast<uint8_t>(n)};
    outer.insert(outer.end(), inner.begin(), inner.end());
    inner.swap(outer);
  }
  return inner;
}

int depthOf(const TlvNode& root) {
  int depth = 0;
  for (const TlvNode* n = &root; n != nullptr; n = n->firstChild()) ++depth;
  return depth;
}

TEST(ParseTlvDepth, ListsUpToTheLimitParse) {
  const Bytes input = nested(kTlvMaxDepth);
  TlvNode root;
  EXPECT_TRUE(parseTlv(input.data(), input.size(), root));
  EXPECT_EQ(depthOf(root), kTlvMaxDepth + 1);
}

TEST(ParseTlvDepth, OneListDeeperFails) {
  const Bytes input = nested(kTlvMaxDepth + 1);
  TlvNode root;
  EXPECT_FALSE(parseTlv(input.data(), input.size(), root));
  EXPECT_EQ(depthOf(root), kTlvMaxDepth + 1);
}

TEST(ParseTlvDepth, TenThousandLevelsFailWithoutExhaustingTheStack) {
  const Bytes input = nested(10000);
  TlvNode root;
  EXPECT_FALSE(parseTlv(input.data(), input.size(), root));
  EXPECT_FALSE(root.parsed());
}

TEST(ParseTlvSiblings, LongListParsesAndIsFreed) {
  constexpr size_t kCount = 500000;
  Bytes input;
  input.reserve(kCount * 3);
  for (size_t i = 0; i < kCount; ++i) {
    input.push_back(0x04);
    input.push_back(0x01);
    input.push_back(static_cast<uint8_t>(i));
  }
  auto root = std::make_unique<TlvNode>();
  ASSERT_TRUE(parseTlv(input.data(), input.size(), *root));
  size_t count = 0;
  const TlvNode* last = nullptr;
  for (const TlvNode* n = root.get(); n != nullptr; n = n->next()) {
    ASSERT_TRUE(n->parsed());
    last = n;
    ++count;
  }
  EXPECT_EQ(count, kCount);
  EXPECT_EQ(last->value(), Bytes{static_cast<uint8_t>(kCount - 1)});
  root.reset();
}

TEST(ParseTlvSiblings, LongListInsideAListParses) {
  constexpr size_t kCount = 200000;
  Bytes content;
  for (size_t i = 0; i < kCount; ++i) content.insert(content.end(), {0x02, 0x00});
  Bytes input{0xA1,
              0x84,
              static_cast<uint8_t>(content.size() >> 24),
              static_cast<uint8_t>(content.size() >> 16),
              static_cast<uint8_t>(content.size() >> 8),
              static_cast<uint8_t>(content.size())};
  input.insert(input.end(), content.begin(), content.end());
  TlvNode root;
  ASSERT_TRUE(parseTlv(input.data(), input.size(), root));
  size_t count = 0;
  for (const TlvNode* n = root.firstChild(); n != nullptr; n = n->next()) ++count;
  EXPECT_EQ(count, kCount);
}

TEST(ParseTlv, NullInputFails) {
  TlvNode root;
  EXPECT_FALSE(parseTlv(nullptr, 4, root));
}

}  // namespace
