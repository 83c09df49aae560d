#include "base/Context.h"

#include "framework/QL_trace.h"

namespace vyr::zph::base {

Context::Context() { QL_trace(u"vyr::zph::base::Context::Context", 0); }

Context::Context(const ContextDefaults& settings) : m_settings(settings) {
  QL_trace(u"vyr::zph::base::Context::Context", 0);
}

Context::~Context() { QL_trace(u"vyr::zph::base::Context::~Context", 0); }

}  // namespace vyr::zph::base
