/*
 * Holds a key's GUID and two texts, with two flags, set and null, that say whether the GUID can be
 * used. set_guid turns a given GUID into bytes and flags; the value constructor and the copies go
 * through it, and the copies then take over the source's flags. copy_guid answers only for an id
 * that is set and not null, while get_guid and operator== work on the raw bytes. clear returns to
 * the state of a new id.
 */
#include "clients/JX_key_id.h"

#include <cstring>
#include <new>

#include "framework/QL_trace.h"

const GUID JX_key_id::kNoId = {0x9670BF2B, 0xDAB0, 0x4198, {0x05, 0x00, 0, 0, 0, 0, 0, 0}};
const GUID JX_key_id::kNullId = {0x9670BF2B, 0xDAB0, 0x4198, {0, 0, 0, 0, 0, 0, 0, 0}};

JX_key_id::JX_key_id() { QL_trace(u"JX_key_id::JX_key_id", 0); }

JX_key_id::JX_key_id(const GUID* guid, const WCHAR* provider_id, const WCHAR* key_context)
    : m_provider_id(provider_id), m_key_context(key_context) {
  QL_trace(u"JX_key_id::JX_key_id", 0);
  set_guid(guid);
}

JX_key_id::JX_key_id(const JX_key_id& other) {
  QL_trace(u"JX_key_id::JX_key_id", 0);
  copy_from(other);
}

JX_key_id& JX_key_id::operator=(const JX_key_id& other) {
  QL_trace(u"JX_key_id::operator=", 0);
  if (this != &other) copy_from(other);
  return *this;
}

JX_key_id::~JX_key_id() {
  QL_trace(u"JX_key_id::~JX_key_id", 0);
  clear();
}

void JX_key_id::copy_from(const JX_key_id& other) {
  // The texts first: if a copy cannot be made this id is left as it was.
  QL_string provider_id(other.m_provider_id);
  QL_string key_context(other.m_key_context);
  m_provider_id = std::move(provider_id);
  m_key_context = std::move(key_context);
  set_guid(&other.m_guid);
  // The flags must follow set_guid, which marks the id as set: copying an id that was never set
  // passes a zero GUID, set_guid makes m_set 1, and this line puts it back to 0.
  m_set = other.m_set;
  m_null = other.m_null;
}

void JX_key_id::set_guid(const GUID* guid) {
  QL_trace(u"JX_key_id::set_guid", 0);
  if (guid == nullptr || *guid == kNoId) return;
  m_set = 1;
  if (*guid == kNullId) {
    // m_guid keeps its earlier bytes, so get_guid still gives them while copy_guid refuses.
    m_null = 1;
    return;
  }
  m_guid = *guid;
  m_null = 0;
}

bool JX_key_id::operator==(const JX_key_id& other) const {
  return std::memcmp(&m_guid, &other.m_guid, sizeof(GUID)) == 0;
}

void JX_key_id::set_null() {
  QL_trace(u"JX_key_id::set_null", 0);
  m_set = 1;
  m_null = 1;
}

void JX_key_id::set_provider_id(const WCHAR* provider_id) {
  QL_trace(u"JX_key_id::set_provider_id", 0);
  m_provider_id.assign(provider_id);
}

void JX_key_id::set_key_context(const WCHAR* key_context) {
  QL_trace(u"JX_key_id::set_key_context", 0);
  m_key_context.assign(key_context);
}

const GUID* JX_key_id::get_guid() const { return &m_guid; }

bool JX_key_id::copy_guid(GUID* out) const {
  QL_trace(u"JX_key_id::copy_guid", 0);
  if (m_set == 0 || m_null != 0) return false;
  if (out != nullptr) *out = m_guid;
  return true;
}

bool JX_key_id::is_null() const { return m_set != 0 && m_null != 0; }

bool JX_key_id::get_provider_id(const WCHAR** out) const {
  // The text pointer alone decides, so an id that is not set can still have a provider id.
  if (m_provider_id.wstr() == nullptr) return false;
  if (out != nullptr) *out = m_provider_id.wstr();
  return true;
}

bool JX_key_id::get_key_context(const WCHAR** out) const {
  if (m_key_context.wstr() == nullptr) return false;
  if (out != nullptr) *out = m_key_context.wstr();
  return true;
}

bool JX_key_id::clone(std::unique_ptr<JX_key_id>& out) const {
  QL_trace(u"JX_key_id::clone", 0);
  try {
    if (is_null()) {
      // The texts and any GUID bytes from before the id became null are dropped. If the allocation
      // throws, out keeps what it held.
      out.reset(new JX_key_id(&kNullId, nullptr, nullptr));
      return true;
    }
    // An id that is not set stays not set: a set all-zero id would reach the host and the
    // vault as a real key.
    out.reset(new JX_key_id(*this));
    return true;
  } catch (const std::bad_alloc&) {
    QL_trace_message(u"JX_key_id::clone", u"Failed to allocate key id\n");
    return false;
  }
}

void JX_key_id::clear() {
  QL_trace(u"JX_key_id::clear", 0);
  m_provider_id.assign(nullptr);
  m_key_context.assign(nullptr);
  m_guid = GUID{};
  m_set = 0;
  m_null = 0;
}
