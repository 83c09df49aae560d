#include "base/ExceptionStack.h"

#include <utility>

#include "framework/QL_trace.h"

namespace vyr::zph::base {

ExceptionStack::ExceptionStack(const std::string& message, const char* file, int line,
                               uint32_t code)
    : m_message(message), m_name("Exception_stack"), m_line(line), m_code(code) {
  traceConstruction(file);
  m_file = fileNameOf(file);
}

ExceptionStack::ExceptionStack(ExceptionStack& inner, const std::string& message,
                               const char* file, int line, uint32_t code)
    : m_message(message), m_name("ExceptionStack"), m_line(line), m_code(code) {
  traceConstruction(file);
  m_file = fileNameOf(file);
  std::vector<ExceptionStack> nested = std::move(inner.m_nested);
  inner.m_nested.clear();
  nested.push_back(inner);
  m_nested = std::move(nested);
}

ExceptionStack::~ExceptionStack() = default;

std::string ExceptionStack::describe() const {
  return m_file + "(" + std::to_string(m_line) + "): " + m_name + ": " + m_message;
}

std::string ExceptionStack::describeStack() const {
  std::string text = describe() + "\n";
  for (auto it = m_nested.rbegin(); it != m_nested.rend(); ++it) text += it->describe() + "\n";
  return text;
}

void ExceptionStack::traceConstruction(const char* file) const {
  QL_trace_message(u"vyr::zph::base::ExceptionStack::ExceptionStack",
                   u"Error %i being constructed at %S:%i.\n", static_cast<int>(m_code),
                   file != nullptr ? file : "", m_line);
}

std::string ExceptionStack::fileNameOf(const char* path) {
  if (path == nullptr) return std::string();
  std::string text(path);
  size_t cut = text.rfind('\\');
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

}  // namespace vyr::zph::base
