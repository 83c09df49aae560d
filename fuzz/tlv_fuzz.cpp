// Feeds arbitrary bytes to the BER-TLV parser and walks the tree it leaves, parsed or not.
// Only crashes, stack exhaustion and sanitizer reports count as findings.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "auth/Smartcard/TlvNode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vyr::zph::auth::TlvNode root;
  vyr::zph::auth::parseTlv(data, size, root);
  size_t values = 0;
  std::vector<const vyr::zph::auth::TlvNode*> heads{&root};
  while (!heads.empty()) {
    const vyr::zph::auth::TlvNode* head = heads.back();
    heads.pop_back();
    for (const vyr::zph::auth::TlvNode* n = head; n != nullptr; n = n->next()) {
      values += n->value().size() + n->tag().size();
      if (n->firstChild() != nullptr) heads.push_back(n->firstChild());
    }
  }
  // The tree never holds more value bytes than the input did.
  if (values > size) __builtin_trap();
  return 0;
}
