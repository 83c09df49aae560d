#include "framework/QL_load_string.h"

#include <atomic>

namespace {

WCHAR* no_string(unsigned) { return nullptr; }

std::atomic<QL_string_resolver> g_resolver{&no_string};

}  // namespace

WCHAR* QL_load_string(unsigned id) { return g_resolver.load()(id); }

void QL_set_string_resolver(QL_string_resolver resolver) {
  g_resolver.store(resolver != nullptr ? resolver : &no_string);
}
