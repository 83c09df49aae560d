#include "user/DAOInstance.h"

namespace vyr::zph::user {

DAOInstance::~DAOInstance() = default;

}  // namespace vyr::zph::user
