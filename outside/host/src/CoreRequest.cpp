#include "CoreRequest.h"

#include <expat.h>

#include <memory>

#include "HostText.h"
#include "platform/codepage.h"

namespace zph::host {

namespace {

char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// Collects the request while expat walks it. Depth 1 is the document element.
struct Collector {
  CoreRequest request;
  bool have_function = false;
  int depth = 0;
  // Inside a `parameter` directly under `function`.
  CoreParameter* parameter = nullptr;
  int parameter_depth = 0;
};

std::u16string wide(const XML_Char* text) { return platform::utf8_to_utf16(text); }

const XML_Char* attribute(const XML_Char** attributes, const char16_t* name) {
  for (int i = 0; attributes[i] != nullptr; i += 2)
    if (equals_nocase(wide(attributes[i]), name)) return attributes[i + 1];
  return nullptr;
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* c = static_cast<Collector*>(data);
  ++c->depth;
  const std::u16string element = wide(name);
  if (c->depth == 1 && equals_nocase(element, u"function")) {
    c->have_function = true;
    if (const XML_Char* value = attribute(attributes, u"name")) c->request.function = wide(value);
  } else if (c->depth == 2 && c->have_function && equals_nocase(element, u"parameter")) {
    c->request.parameters.emplace_back();
    c->parameter = &c->request.parameters.back();
    c->parameter_depth = c->depth;
    if (const XML_Char* value = attribute(attributes, u"name")) c->parameter->name = wide(value);
  } else if (c->parameter != nullptr && c->depth == c->parameter_depth + 1 &&
             equals_nocase(element, u"serialised_payload")) {
    if (const XML_Char* value = attribute(attributes, u"data")) c->parameter->payload = wide(value);
  }
}

void XMLCALL on_end(void* data, const XML_Char*) {
  auto* c = static_cast<Collector*>(data);
  if (c->parameter != nullptr && c->depth == c->parameter_depth) c->parameter = nullptr;
  --c->depth;
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
  auto* c = static_cast<Collector*>(data);
  if (c->parameter != nullptr && c->depth == c->parameter_depth)
    c->parameter->text += platform::utf8_to_utf16(std::string(text, static_cast<size_t>(length)));
}

struct ParserFree {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

}  // namespace

std::u16string core_request_text(
    const std::u16string& function,
    const std::vector<std::pair<std::u16string, std::u16string>>& parameters) {
  std::u16string text = kCoreDeclaration;
  text += u"  <function name=\"" + xml_escaped(function) + u"\">\r\n";
  for (const auto& parameter : parameters)
    text += u"    <parameter name=\"" + xml_escaped(parameter.first) + u"\">" +
            xml_escaped(parameter.second) + u"</parameter>\r\n";
  text += u"  </function>\r\n";
  return text;
}

bool equals_nocase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

const CoreParameter* CoreRequest::find(const std::u16string& name) const {
  for (const CoreParameter& parameter : parameters)
    if (equals_nocase(parameter.name, name)) return &parameter;
  return nullptr;
}

std::optional<CoreRequest> parse_core_request(const std::u16string& text) {
  std::u16string body = text;
  if (!body.empty() && body[0] == u'\uFEFF') body.erase(0, 1);
  const std::string utf8 = platform::utf16_to_utf8(body);
  // The text is UTF-16 in memory whatever its declaration says; it reaches expat as UTF-8.
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate("UTF-8"));
  if (parser == nullptr) return std::nullopt;
  Collector collector;
  XML_SetUserData(parser.get(), &collector);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  if (XML_Parse(parser.get(), utf8.data(), static_cast<int>(utf8.size()), 1) != XML_STATUS_OK)
    return std::nullopt;
  if (!collector.have_function) return std::nullopt;
  return std::move(collector.request);
}

}  // namespace zph::host
