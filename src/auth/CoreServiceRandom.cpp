#include "auth/CoreServiceRandom.h"

namespace vyr::zph::auth {

LONG CoreServiceRandom::get_random_number(uint8_t (&out)[32]) {
  if (!m_core) m_core.emplace(1);
  return m_core->get_random_number(out);
}

}  // namespace vyr::zph::auth
