// Compiled once per module file; TRV_MODULE_FIPS tells the two files apart.
#include "InterfaceFactory.h"

#ifndef TRV_MODULE_FIPS
#error "TRV_MODULE_FIPS must be set to 0 or 1 by the build"
#endif

namespace zph::cryptomodule {

bool module_is_fips() { return TRV_MODULE_FIPS != 0; }

}  // namespace zph::cryptomodule
