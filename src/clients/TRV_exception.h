// Failures met while talking to the crypto module. They never leave Crypto_lib: every
// operation catches them, traces the text and answers false.
#pragma once

#include <exception>

class TRV_exception : public std::exception {
 public:
  TRV_exception(const char* message, unsigned code);

  // "[0x%08lX] %s" with the code and the message, cut to 511 characters.
  const char* what() const noexcept override;
  virtual unsigned code() const;

 private:
  unsigned m_code;
  char m_text[512];
};

class TRV_invalid_parameter_exception : public TRV_exception {
 public:
  static constexpr unsigned kCode = 0xCC000003u;
  explicit TRV_invalid_parameter_exception(const char* message, unsigned code = kCode)
      : TRV_exception(message, code) {}
};

class TRV_initialization_exception : public TRV_exception {
 public:
  static constexpr unsigned kCode = 0xCC000007u;
  explicit TRV_initialization_exception(const char* message, unsigned code = kCode)
      : TRV_exception(message, code) {}
};

class TRV_interface_not_found_exception : public TRV_exception {
 public:
  static constexpr unsigned kCode = 0xCC00000Au;
  explicit TRV_interface_not_found_exception(const char* message, unsigned code = kCode)
      : TRV_exception(message, code) {}
};
