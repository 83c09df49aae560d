// The module's one export.
#include <new>

#include "InterfaceFactory.h"
#include "cryptomodule/TRV_interfaces.h"

extern "C" __attribute__((visibility("default"))) TRVi_interface_factory*
TRV_create_interface_factory() {
  return new (std::nothrow) zph::cryptomodule::InterfaceFactory;
}
