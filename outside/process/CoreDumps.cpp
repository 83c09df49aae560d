#include "CoreDumps.h"

#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zph::outside {

void applyCoreDumpSetting() {
  const char* allow = std::getenv("ZPH_ALLOW_CORE_DUMPS");
  if (allow != nullptr && std::strcmp(allow, "1") == 0) return;
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    std::fprintf(stderr, "core dumps stay on: %s\n", std::strerror(errno));
}

}  // namespace zph::outside
