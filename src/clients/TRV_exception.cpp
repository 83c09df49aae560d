#include "clients/TRV_exception.h"

#include <cstdio>

TRV_exception::TRV_exception(const char* message, unsigned code) : m_code(code) {
  std::snprintf(m_text, sizeof(m_text), "[0x%08lX] %s", static_cast<unsigned long>(code),
                message != nullptr ? message : "");
}

const char* TRV_exception::what() const noexcept { return m_text; }

unsigned TRV_exception::code() const { return m_code; }
