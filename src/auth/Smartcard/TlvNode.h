// One element of a BER-TLV list, and the parser that turns a card's directory file into a tree
// of them. Elements of a list are linked through next; an element parsed as a list leads to its
// content through firstChild.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vyr::zph::auth {

class TlvNode {
 public:
  TlvNode() = default;
  TlvNode(const TlvNode&) = delete;
  TlvNode& operator=(const TlvNode&) = delete;
  // Frees the child trees and the chain of next elements without recursion: card data may
  // hold lists of any length.
  ~TlvNode();

  int tagClass() const { return m_class; }
  // The tag number, then for a tag of several bytes the bytes after the first.
  const std::vector<uint8_t>& tag() const { return m_tag; }
  const std::vector<uint8_t>& value() const { return m_value; }
  TlvNode* firstChild() const { return m_firstChild.get(); }
  TlvNode* next() const { return m_next.get(); }
  TlvNode* previous() const { return m_previous; }
  bool parsed() const { return m_parsed; }
  int tagLength() const { return m_tagLength; }
  int valueLength() const { return m_valueLength; }

 private:
  friend struct TlvParser;

  int m_class = 0;
  std::vector<uint8_t> m_tag;
  std::vector<uint8_t> m_value;
  std::unique_ptr<TlvNode> m_firstChild;
  std::unique_ptr<TlvNode> m_next;
  TlvNode* m_previous = nullptr;
  bool m_parsed = false;
  int m_tagLength = 0;
  int m_valueLength = 0;
};

// Lists nested deeper than this fail as a malformed element does.
constexpr int kTlvMaxDepth = 64;

// Parses input into node (an empty node) and the elements that follow it. False when the first
// element is malformed or the input ends the list at once; elements read before a malformed one
// stay in the tree.
bool parseTlv(const uint8_t* input, size_t length, TlvNode& node);

}  // namespace vyr::zph::auth
