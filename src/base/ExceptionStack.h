// The base of every exception the system raises: a message, where it was raised, a numeric
// error code, the class name and the exceptions it wraps (oldest first).
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace vyr::zph::base {

// The file-name part of a compiler path, so that throw sites pass "SecureBuffer.cpp" and not
// the build machine's folders (the constructor itself cuts at backslashes only).
constexpr const char* sourceFileName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}

class ExceptionStack : public std::exception {
 public:
  ExceptionStack(const std::string& message, const char* file, int line, uint32_t code);
  // Takes over the inner exception's nested list, followed by a copy of the inner exception
  // itself; the inner exception's list is left empty.
  ExceptionStack(ExceptionStack& inner, const std::string& message, const char* file, int line,
                 uint32_t code);
  ExceptionStack(const ExceptionStack& other) = default;
  ExceptionStack& operator=(const ExceptionStack& other) = default;
  ~ExceptionStack() override;

  const char* what() const noexcept override { return m_message.c_str(); }

  // "file(line): name: message"
  std::string describe() const;
  // describe() and "\n", then each nested exception from the newest to the oldest.
  std::string describeStack() const;

  const std::string& getName() const { return m_name; }
  uint32_t getErrorCode() const { return m_code; }
  const std::string& getFile() const { return m_file; }
  int getLine() const { return m_line; }
  // The wrapped exceptions, oldest first; the cause of a failure is the last one.
  const std::vector<ExceptionStack>& getNested() const { return m_nested; }

 protected:
  void setName(const char* name) { m_name = name; }

 private:
  void traceConstruction(const char* file) const;
  static std::string fileNameOf(const char* path);

  std::string m_message;
  std::string m_file;
  std::string m_name;
  int m_line;
  uint32_t m_code;
  std::vector<ExceptionStack> m_nested;
};

}  // namespace vyr::zph::base

// The source file's own name, for throw sites.
#define ZPH_FILE (::vyr::zph::base::sourceFileName(__FILE__))
