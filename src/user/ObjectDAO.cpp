#include "user/ObjectDAO.h"

namespace vyr::zph::user {

ObjectDAO::~ObjectDAO() = default;

}  // namespace vyr::zph::user
