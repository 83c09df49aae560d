#include "base/ContextDefaults.h"

#include "framework/QL_trace.h"
#include "platform/shell.h"

namespace vyr::zph::base {

ContextDefaults::ContextDefaults()
    : databasePath(databasePathUnder(QL_path(CSIDL_COMMON_APPDATA, false))) {
  QL_trace(u"vyr::zph::base::ContextDefaults::ContextDefaults", 0);
}

std::string ContextDefaults::databasePathUnder(const QL_path& folder) {
  if (folder.is_empty()) {
    QL_trace_message(u"vyr::zph::base::ContextDefaults::databasePathUnder",
                     u"The common application-data folder cannot be found; no database path\n");
    return std::string();
  }
  QL_path path = folder + u"\\Varnok\\ZPH\\ZphClientDb.db";
  const char* ansi = path.to_ansi();
  return ansi != nullptr ? std::string(ansi) : std::string();
}

}  // namespace vyr::zph::base
