// The documents the provider makes for the host and reads from it.
#include <cstring>

#include "authprovider/AuthProvider.h"
#include "authprovider/KeyManager.h"
#include "base/Exceptions.h"
#include "framework/QLXML_node.h"
#include "framework/QL_guid.h"
#include "framework/QL_trace.h"
#include "framework/QL_xml.h"
#include "platform/text.h"

namespace vyr::zph::authprovider {

namespace {

constexpr const WCHAR* kVersion = u"1.0.0.0";
// The notifications a configuration asks for, in the order the host reads them.
constexpr const WCHAR* kNotifications[] = {
    u"screen_saver_activated", u"user_logon",     u"user_logoff",
    u"screen_unlock",          u"sync_user_data", u"screen_lock"};

// The serialised document as a new BSTR; null when anything is missing.
BSTR to_bstr(QL_xml_doc& doc) {
  WCHAR* text = doc.to_text();
  if (text == nullptr) return nullptr;
  BSTR result = SysAllocString(text);
  doc.free_text(text);
  return result;
}

QL_xml_doc_ptr parse(LPCOLESTR text) {
  QL_xml_doc_ptr doc(QL_xml_doc::create());
  if (!doc || text == nullptr || doc->load_text(text) == 0) return nullptr;
  return doc;
}

bool listed(const JX_encryption_key& key) {
  const JX_key_id* id = nullptr;
  if (!key.get_key_id(&id) || id == nullptr) return true;
  const WCHAR* provider = nullptr;
  if (!id->get_provider_id(&provider) || provider == nullptr) return true;
  return std::u16string(provider) == kProviderId;  // case-sensitive, as the vault stores it
}

}  // namespace

BSTR AuthProvider::get_configuration_document(bool system) {
  QL_trace(u"AuthProvider::get_configuration_document", 0);
  QL_xml_doc_ptr doc(QL_xml_doc::create());
  if (!doc || doc->create_document() == 0) return nullptr;
  QL_xml_node* configuration = doc->root()->add_child(u"configuration");
  if (configuration == nullptr) return nullptr;
  QL_xml_node* keys = configuration->add_child(u"keys");
  QL_xml_node* providerId = keys == nullptr ? nullptr : keys->add_child(u"provider_id");
  QL_xml_node* description = configuration->add_child(u"description");
  QL_xml_node* notifications = configuration->add_child(u"notifications");
  if (providerId == nullptr || description == nullptr || notifications == nullptr) return nullptr;
  providerId->set_text(kProviderId);
  auto addNotify = [&](const WCHAR* when) {
    QL_xml_node* notify = notifications->add_child(u"notify");
    if (notify == nullptr) return false;
    notify->set_attribute(u"when", when);
    notify->set_attribute(u"type", u"synchronous");
    return true;
  };
  for (const WCHAR* when : kNotifications)
    if (!addNotify(when)) return nullptr;
  if (!system && !addNotify(u"key_enumeration")) return nullptr;
  return to_bstr(*doc);
}

BSTR AuthProvider::get_information_document() {
  QL_trace(u"AuthProvider::get_information_document", 0);
  QL_xml_doc_ptr doc(QL_xml_doc::create());
  if (!doc || doc->create_document() == 0) return nullptr;
  QL_xml_node* information = doc->root()->add_child(u"information");
  QL_xml_node* description =
      information == nullptr ? nullptr : information->add_child(u"description");
  QL_xml_node* name = description == nullptr ? nullptr : description->add_child(u"provider_name");
  QL_xml_node* version = description == nullptr ? nullptr : description->add_child(u"version");
  if (name == nullptr || version == nullptr) return nullptr;
  name->set_text(kProviderId);
  version->set_text(kVersion);

  JX_encryption_keys loaded;
  int status = -1;
  try {
    status = m_deps->vault->save_bkeys(loaded);
  } catch (const base::ExceptionStack& e) {
    QL_trace_message(u"AuthProvider::get_information_document",
                     u"Listing the vault's keys failed %i %S.\n",
                     static_cast<int>(e.getErrorCode()), e.what());
  }
  // The vault's list may carry secrets; the document never does.
  for (JX_encryption_key& key : loaded) key.clear_secret();
  if (status == 0) {
    JX_encryption_keys keys;
    for (JX_encryption_key& key : loaded)
      if (listed(key)) keys.push_back(key);
    keys.to_xml(QLXML_node::from(information), false);
  }
  return to_bstr(*doc);
}

bool AuthProvider::is_get_dc_response(LPCOLESTR text) {
  QL_trace(u"vyr::zph::authprovider::AuthProvider::is_get_dc_response", 0);
  QL_xml_doc_ptr doc = parse(text);
  if (!doc || doc->root() == nullptr) return false;
  QL_xml_node* function = doc->root()->find_path_backtracking(u"function");
  return function != nullptr && _wcsicmp(function->get_attribute(u"name"), u"get_dc_response") == 0;
}

bool AuthProvider::get_keys_in_constraints(LPCOLESTR text, std::vector<JX_key_id>& out) {
  QL_trace(u"AuthProvider::get_keys_in_constraints", 0);
  QL_xml_doc_ptr doc = parse(text);
  if (!doc || doc->root() == nullptr) {
    QL_trace_message(u"AuthProvider::get_keys_in_constraints", u"Malformed XML document!\n");
    return false;
  }
  QL_xml_node* keys = doc->root()->find_path_backtracking(u"constraints/keys");
  if (keys == nullptr) {
    QL_trace_message(u"AuthProvider::get_keys_in_constraints", u"Unable to find keys node.\n");
    return false;
  }
  for (unsigned i = 0;; ++i) {
    QL_xml_node* key = keys->child(i, u"key");
    if (key == nullptr) break;
    const WCHAR* idText = key->get_attribute(u"id");
    QL_guid guid(idText);
    out.emplace_back(guid.get_guid(), nullptr, key->get_attribute(u"key_context"));
    QL_trace_message(u"AuthProvider::get_keys_in_constraints", u"Requesting key with id: '%s'\n",
                     idText);
  }
  return true;
}

}  // namespace vyr::zph::authprovider
