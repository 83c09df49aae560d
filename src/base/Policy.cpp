#include "base/Policy.h"

#include <climits>

#include "base/PolicyDefaults.h"
#include "clients/JX_core_com.h"
#include "framework/QL_trace.h"
#include "platform/text.h"

namespace vyr::zph::base {
namespace {

// A text freed with QL_free_string when its owner ends.
struct FreedText {
  ~FreedText() { QL_free_string(text); }
  WCHAR* text = nullptr;
};

// As a wide string stream extracts an int: white space skipped, an optional sign, the digits
// up to the first other character; no digits give 0, a number that does not fit the nearest
// int.
int readInt(const WCHAR* text) {
  if (text == nullptr) return 0;
  while (iswspace(*text)) ++text;
  bool negative = false;
  if (*text == u'+' || *text == u'-') negative = *text++ == u'-';
  long long value = 0;
  for (; *text >= u'0' && *text <= u'9'; ++text) {
    value = value * 10 + (*text - u'0');
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

Policy::Policy() = default;

Policy::~Policy() = default;

void Policy::load() {
  const WCHAR* const name = u"vyr::zph::base::Policy::load";
  QL_trace(name, 0);
  if (m_document != nullptr) return;
  FreedText policies;
  HRESULT hr;
  {
    JX_core_com core(0);
    hr = core.get_policies(&policies.text);
  }
  if (hr != S_OK || policies.text == nullptr) return;
  QL_xml_doc_ptr document(QL_xml_doc::create());
  if (document == nullptr) return;
  if (document->load_text(policies.text) == 0) {
    QL_trace_message(name, u"The policy document does not parse; the built-in defaults apply\n");
    return;
  }
  m_document = std::move(document);
}

QL_xml_node* Policy::findElement(const QL_string& key) {
  if (m_document == nullptr || key.wstr() == nullptr) return nullptr;
  QL_xml_node* root = m_document->root();
  if (root == nullptr) return nullptr;
  QL_xml_node* policies = root->child(0, u"policies");
  if (policies == nullptr) return nullptr;
  return policies->child(0, key.wstr());
}

bool Policy::lookup(const QL_string& key, bool withDefault, QL_string& value) {
  load();
  if (QL_xml_node* element = findElement(key)) {
    const WCHAR* text = element->text();
    value = text != nullptr ? text : u"";
    return true;
  }
  if (!withDefault) return false;
  FreedText fallback;
  if (!getPolicyDefault(key.wstr(), &fallback.text) || fallback.text == nullptr) return false;
  value = fallback.text;
  return true;
}

bool Policy::getBool(const QL_string& key, bool* out) {
  QL_trace(u"vyr::zph::base::Policy::getBool", 0);
  QL_string value;
  if (!lookup(key, true, value)) return false;
  if (out != nullptr) *out = _wcsicmp(value.wstr(), u"true") == 0;
  return true;
}

bool Policy::getInt(const QL_string& key, int* out) {
  QL_trace(u"vyr::zph::base::Policy::getInt", 0);
  QL_string value;
  if (!lookup(key, true, value)) return false;
  if (out != nullptr) *out = readInt(value.wstr());
  return true;
}

bool Policy::getString(const QL_string& key, QL_string& out) {
  QL_trace(u"vyr::zph::base::Policy::getString", 0);
  QL_string value;
  if (!lookup(key, false, value)) return false;
  out = value;
  return true;
}

}  // namespace vyr::zph::base
