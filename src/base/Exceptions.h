// Every exception class of the system, generated from Exceptions.inc. Each derives directly
// from ExceptionStack, adds no field, and names itself after its class.
#pragma once

#include <cstdint>
#include <string>

#include "base/ExceptionStack.h"

#define ZPH_EXCEPTION_COMMON(Name, Code)                                                  \
 public:                                                                                  \
  static constexpr uint32_t kCode = Code;                                                 \
  static constexpr const char* kName = #Name;                                             \
  Name(const Name& other) = default;                                                      \
  Name& operator=(const Name& other) = default;

#define ZPH_EXCEPTION_BODY(Name, Code)                                                    \
  ZPH_EXCEPTION_COMMON(Name, Code)                                                        \
  Name(const std::string& message, const char* file, int line, uint32_t code = Code)      \
      : ExceptionStack(message, file, line, code) {                                       \
    setName(kName);                                                                       \
  }

#define ZPH_EXCEPTION(Namespace, Name, Code)                                              \
  namespace Namespace {                                                                   \
  class Name : public ::vyr::zph::base::ExceptionStack {                                  \
    ZPH_EXCEPTION_BODY(Name, Code)                                                        \
  };                                                                                      \
  }

#define ZPH_WRAPPING_EXCEPTION(Namespace, Name, Code)                                     \
  namespace Namespace {                                                                   \
  class Name : public ::vyr::zph::base::ExceptionStack {                                  \
    ZPH_EXCEPTION_BODY(Name, Code)                                                        \
    Name(::vyr::zph::base::ExceptionStack& inner, const std::string& message,             \
         const char* file, int line, uint32_t code = Code)                                \
        : ExceptionStack(inner, message, file, line, code) {                              \
      setName(kName);                                                                     \
    }                                                                                     \
  };                                                                                      \
  }

// kCode is the code for a failure the server did not explain; throwers pass the server's.
#define ZPH_SERVER_EXCEPTION(Namespace, Name, Code)                                       \
  namespace Namespace {                                                                   \
  class Name : public ::vyr::zph::base::ExceptionStack {                                  \
    ZPH_EXCEPTION_COMMON(Name, Code)                                                      \
    Name(const std::string& message, const char* file, int line, uint32_t code)           \
        : ExceptionStack(message, file, line, code) {                                     \
      setName(kName);                                                                     \
    }                                                                                     \
  };                                                                                      \
  }

#include "base/Exceptions.inc"

#undef ZPH_EXCEPTION
#undef ZPH_WRAPPING_EXCEPTION
#undef ZPH_SERVER_EXCEPTION
#undef ZPH_EXCEPTION_BODY
#undef ZPH_EXCEPTION_COMMON
