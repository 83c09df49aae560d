#include "auth/ReaderFactory.h"

#include "framework/QL_trace.h"

namespace vyr::zph::auth {

std::unique_ptr<IMonitoredReader> PendingReaderFactory::makeReader(const std::u16string&) {
  QL_trace_message(u"vyr::zph::auth::PendingReaderFactory::makeReader",
                   u"PC/SC readers are not available yet.\n");
  return nullptr;
}

}  // namespace vyr::zph::auth
