#include "auth/Smartcard/TlvNode.h"

#include <utility>

namespace vyr::zph::auth {

namespace {

constexpr uint8_t kConstructed = 0x20;
constexpr uint8_t kIndefinite = 0x80;
constexpr int kUniversal = 0;
constexpr int kContextSpecific = 2;

bool isList(int tagClass, int number, int tagLength) {
  if (tagLength != 1) return false;
  if (tagClass == kUniversal) return number == 16 || number == 17;
  if (tagClass == kContextSpecific) return number >= 1 && number <= 8;
  return false;
}

}  // namespace

TlvNode::~TlvNode() {
  // Detach every owned node into a work list so that each one is destroyed with no links left.
  std::vector<std::unique_ptr<TlvNode>> pending;
  if (m_firstChild) pending.push_back(std::move(m_firstChild));
  if (m_next) pending.push_back(std::move(m_next));
  while (!pending.empty()) {
    std::unique_ptr<TlvNode> node = std::move(pending.back());
    pending.pop_back();
    if (node->m_firstChild) pending.push_back(std::move(node->m_firstChild));
    if (node->m_next) pending.push_back(std::move(node->m_next));
  }
}

struct TlvParser {
  // One element into node; rest receives where the following element begins.
  static bool element(const uint8_t* in, size_t n, TlvNode& node, int depth, size_t& used) {
    if (n < 2) return false;
    if (in[0] == 0 && in[1] == 0) return false;
    const uint8_t first = in[0];
    node.m_class = first >> 6;
    const uint8_t number = first & 0x1F;
    size_t pos = 1;
    node.m_tag.assign(1, number);
    if (number == 0x1F) {
      // The tag goes on up to and including the first byte without the top bit.
      for (;;) {
        if (pos >= n) return false;
        const uint8_t b = in[pos++];
        node.m_tag.push_back(b);
        if ((b & 0x80) == 0) break;
      }
    }
    node.m_tagLength = static_cast<int>(pos);
    if (pos >= n) return false;
    const uint8_t lengthByte = in[pos++];
    uint64_t valueLength = 0;
    if ((first & kConstructed) && lengthByte == kIndefinite) return false;
    if (lengthByte < 0x80) {
      valueLength = lengthByte;
    } else {
      const size_t count = lengthByte & 0x7F;
      if (count > 4) return false;
      if (count > n - pos) return false;
      for (size_t i = 0; i < count; ++i) valueLength = (valueLength << 8) | in[pos++];
    }
    if (valueLength > n - pos) return false;
    const size_t valueSize = static_cast<size_t>(valueLength);
    const uint8_t* value = in + pos;
    if (isList(node.m_class, number, node.m_tagLength)) {
      if (depth > kTlvMaxDepth) return false;
      node.m_firstChild = std::make_unique<TlvNode>();
      if (!list(value, valueSize, *node.m_firstChild, depth + 1)) return false;
    } else {
      node.m_value.assign(value, value + valueSize);
      node.m_valueLength = static_cast<int>(valueSize);
    }
    used = pos + valueSize;
    return true;
  }

  // The elements of one list, walked in a loop: a failed element ends the list and only the
  // first element's outcome is the list's.
  static bool list(const uint8_t* in, size_t n, TlvNode& head, int depth) {
    TlvNode* node = &head;
    bool firstOk = false;
    for (bool first = true;; first = false) {
      size_t used = 0;
      const bool ok = element(in, n, *node, depth, used);
      if (first) firstOk = ok;
      if (!ok) break;
      in += used;
      n -= used;
      if (n != 0) {
        node->m_next = std::make_unique<TlvNode>();
        node->m_next->m_previous = node;
      }
      node->m_parsed = true;
      if (n == 0) break;
      node = node->m_next.get();
    }
    return firstOk;
  }
};

bool parseTlv(const uint8_t* input, size_t length, TlvNode& node) {
  if (input == nullptr) return false;
  return TlvParser::list(input, length, node, 1);
}

}  // namespace vyr::zph::auth
