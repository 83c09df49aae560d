/*
 * Holds one encryption key with its descriptive fields and writes it as an XML `key` element. The
 * bit mask m_present records which fields are set: their setters raise the bits and the getters
 * report false where a bit is missing. Copying replays the setters for the fields the source has,
 * while moving takes the members over and clears the source's mask. to_xml checks that the
 * mandatory bits are there, adds the element and leaves attributes and children to write_content.
 * The secret stays in a SecureBuffer and reaches the XML only on request.
 */
#include "clients/JX_encryption_key.h"

#include <new>
#include <string_view>
#include <utility>

#include "framework/QLXML_node.h"
#include "framework/QL_guid.h"
#include "framework/QL_trace.h"

using vyr::zph::base::SecureBuffer;

namespace {

const WCHAR kToXml[] = u"JX_encryption_key::to_xml";

// Accepts both letter cases: 'F' and 'f' both give 15. Other characters give -1, so that a wrong
// digit cannot pass for 0.
int hex_digit(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// A null out lets a caller ask merely whether the field is set. The pointer handed out belongs to
// the key and holds only until that field is changed or released.
bool out_text(const QL_string& text, const WCHAR** out) {
  if (out != nullptr) *out = text.wstr();
  return true;
}

// Runs one step of writing a key; a step that cannot be done, or runs out of memory, is
// traced with its own text.
template <typename Step>
bool write_step(const WCHAR* failure, Step step) {
  // Only std::bad_alloc is turned into a failed step; another exception passes through to the
  // caller.
  bool done = false;
  try {
    done = step();
  } catch (const std::bad_alloc&) {
    done = false;
  }
  if (!done) QL_trace_message(kToXml, failure);
  return done;
}

bool add_text_child(QLXML_node* parent, const WCHAR* name, const WCHAR* text) {
  QL_xml_node* child = parent->add_child(name);
  if (child == nullptr) return false;
  child->set_text(text);
  return true;
}

}  // namespace

JX_encryption_key::JX_encryption_key() { QL_trace(u"JX_encryption_key::JX_encryption_key", 0); }

// Since copy_from goes through the setters, a key id that cannot be cloned or a secret that cannot
// be allocated is simply not set in the copy. The getters for that field then return false.
JX_encryption_key::JX_encryption_key(const JX_encryption_key& other) {
  QL_trace(u"JX_encryption_key::JX_encryption_key", 0);
  copy_from(other);
}

JX_encryption_key::JX_encryption_key(JX_encryption_key&& other) noexcept
    : m_algorithm(std::move(other.m_algorithm)),
      m_strength(other.m_strength),
      m_name(std::move(other.m_name)),
      m_algorithm_description(std::move(other.m_algorithm_description)),
      m_inactivity_timeout(other.m_inactivity_timeout),
      m_key_id(std::move(other.m_key_id)),
      m_creation_time(std::move(other.m_creation_time)),
      m_secret(std::move(other.m_secret)),
      m_present(other.m_present),
      m_user_personal_key(other.m_user_personal_key) {
  // With the mask cleared the source reports its masked fields as unset, although its plain
  // numbers keep their old values.
  other.m_present = 0;
}

JX_encryption_key& JX_encryption_key::operator=(const JX_encryption_key& other) {
  QL_trace(u"JX_encryption_key::operator=", 0);
  // Without this test release_all would wipe the very key that is about to be copied.
  if (this == &other) return *this;
  release_all();
  copy_from(other);
  return *this;
}

JX_encryption_key& JX_encryption_key::operator=(JX_encryption_key&& other) noexcept {
  // On a self-move the last step would clear this key's own mask, and its fields would all count
  // as unset.
  if (this == &other) return *this;
  m_algorithm = std::move(other.m_algorithm);
  m_strength = other.m_strength;
  m_name = std::move(other.m_name);
  m_algorithm_description = std::move(other.m_algorithm_description);
  m_inactivity_timeout = other.m_inactivity_timeout;
  m_key_id = std::move(other.m_key_id);
  m_creation_time = std::move(other.m_creation_time);
  m_secret = std::move(other.m_secret);  // the old secret is wiped as it is released
  m_present = other.m_present;
  m_user_personal_key = other.m_user_personal_key;
  other.m_present = 0;
  return *this;
}

JX_encryption_key::~JX_encryption_key() {
  QL_trace(u"JX_encryption_key::~JX_encryption_key", 0);
  release_all();
}

// The strength, the timeout and the personal-key flag keep their values. The first two are hidden
// by the cleared mask; the flag has no bit, and copy_from overwrites it.
void JX_encryption_key::release_all() {
  m_algorithm.assign(nullptr);
  m_name.assign(nullptr);
  m_algorithm_description.assign(nullptr);
  m_creation_time.assign(nullptr);
  m_key_id.reset();
  m_secret = SecureBuffer();
  m_present = 0;
}

void JX_encryption_key::copy_from(const JX_encryption_key& other) {
  m_user_personal_key = other.m_user_personal_key;
  // The strength has no line of its own here because set_algorithm stores both values and raises
  // both bits together.
  if (other.has(kAlgorithm)) set_algorithm(other.m_algorithm.wstr(), other.m_strength);
  if (other.has(kName)) set_name(other.m_name.wstr());
  if (other.has(kAlgorithmDescription))
    set_algorithm_description(other.m_algorithm_description.wstr());
  if (other.has(kInactivityTimeout)) set_inactivity_timeout(other.m_inactivity_timeout);
  // The bit is raised only once m_key_id holds a clone, and both are cleared together, so a set
  // bit means the pointer can be followed.
  if (other.has(kKeyId)) set_key_id(*other.m_key_id);
  if (other.has(kCreationTime)) set_creation_time(other.m_creation_time.wstr());
  if (other.has(kSecret)) {
    // A secret can be present and yet have no bytes. Passing null with length 0 keeps it present
    // and empty in the copy, without asking an empty buffer for its data.
    const uint8_t* bytes = other.m_secret.isEmpty() ? nullptr : other.m_secret.data();
    set_secret(bytes, static_cast<unsigned>(other.m_secret.size()));
  }
}

void JX_encryption_key::set_key_id(const JX_key_id& key_id) {
  QL_trace(u"JX_encryption_key::set_key_id", 0);
  std::unique_ptr<JX_key_id> clone;
  // The clone is made aside, so a failure leaves the former id and its bit as they were.
  if (key_id.clone(clone)) {
    m_key_id = std::move(clone);
    m_present |= kKeyId;
  }
}

HRESULT JX_encryption_key::to_xml(QLXML_node* parent, bool with_secret) {
  QL_trace(kToXml, 0);
  if (parent == nullptr) return E_INVALIDARG;
  // Comparing with the whole mask demands all of its bits: with a mask of binary 011 and only 001
  // present, the AND gives 001 and the key is refused. This comes before the first change to
  // parent.
  if ((m_present & kMandatory) != kMandatory) {
    QL_trace_message(kToXml, u"All mandatory parameters where not set\n");
    return E_UNEXPECTED;
  }
  QL_xml_node* key = nullptr;
  if (!write_step(u"Failed to allocate key node\n", [&] {
        key = parent->add_child(u"key");
        return key != nullptr;
      }))
    return E_OUTOFMEMORY;
  // If a later step fails, the `key` element stays under parent with what had been written up to
  // then.
  return write_content(QLXML_node::from(key), with_secret);
}

HRESULT JX_encryption_key::write_content(QLXML_node* key, bool with_secret) {
  GUID guid;
  if (!m_key_id->copy_guid(&guid)) {
    QL_trace_message(kToXml, u"Failed to get id of this key\n");
    return E_UNEXPECTED;
  }
  // The steps are joined with &&, so the first failure ends the chain and is the one that gets
  // traced. An optional field is written as "not set, or step succeeded", which lets an absent
  // field count as done.
  const bool written =
      write_step(u"Failed to add id attribute\n",
                 [&] { return key->set_attribute(u"id", QL_guid(guid).wstr()) != 0; }) &&
      write_step(u"Failed to add algorithm attribute\n",
                 [&] { return key->set_attribute(u"algorithm", m_algorithm.wstr()) != 0; }) &&
      write_step(u"Failed to add strength attribute\n",
                 [&] {
                   // The cast to DWORD fits the value to %lu; a strength of 256 is written as
                   // "256".
                   QL_stringf strength(u"%lu", static_cast<DWORD>(m_strength));
                   return key->set_attribute(u"strength", strength.wstr()) != 0;
                 }) &&
      write_step(u"Failed to insert name node\n",
                 [&] { return add_text_child(key, u"name", m_name.wstr()); }) &&
      (!has(kAlgorithmDescription) || write_step(u"Inserting algorithm description node failed\n",
                                                 [&] {
                                                   return add_text_child(
                                                       key, u"algorithm_description",
                                                       m_algorithm_description.wstr());
                                                 })) &&
      (!has(kInactivityTimeout) ||
       write_step(u"Inserting inactivity timeout node failed\n",
                  [&] {
                    // Two reserved values are written as words so that a reader does not take them
                    // for minutes. Any other value is written in decimal, 15 as "15".
                    if (m_inactivity_timeout == kTimeoutInfinite)
                      return add_text_child(key, u"inactivity_timeout", u"infinite");
                    if (m_inactivity_timeout == kTimeoutDefault)
                      return add_text_child(key, u"inactivity_timeout", u"default");
                    QL_stringf minutes(u"%lu", static_cast<DWORD>(m_inactivity_timeout));
                    return add_text_child(key, u"inactivity_timeout", minutes.wstr());
                  })) &&
      (!has(kCreationTime) ||
       write_step(u"Inserting creation time node failed\n",
                  [&] { return add_text_child(key, u"creation_time", m_creation_time.wstr()); })) &&
      (!with_secret || !has(kSecret) || write_step(u"Inserting secret node failed!\n", [&] {
        // The Base64 copy wipes itself; the element's text buffer wipes what it held.
        QL_string base64(m_secret.isEmpty() ? nullptr : m_secret.data(),
                         static_cast<unsigned>(m_secret.size()), 0);
        return add_text_child(key, u"secret", base64.wstr());
      }));
  if (!written) return E_OUTOFMEMORY;

  // The provider id and the key context come from the key id and have no bits in m_present. A
  // false return from their getters means there is nothing to write and is no failure.
  const WCHAR* provider_id = nullptr;
  if (m_key_id->get_provider_id(&provider_id) &&
      !write_step(u"Inserting provider id node failed\n",
                  [&] { return add_text_child(key, u"provider_id", provider_id); }))
    return E_OUTOFMEMORY;
  const WCHAR* key_context = nullptr;
  if (m_key_id->get_key_context(&key_context) &&
      !write_step(u"Inserting key context node failed\n",
                  [&] { return add_text_child(key, u"key_context", key_context); }))
    return E_OUTOFMEMORY;
  // The element carries no text: its presence alone is the mark, and a flag of 0 adds nothing.
  if (m_user_personal_key != 0 && !write_step(u"Inserting user personal key node failed\n", [&] {
        return key->add_child(u"user_personal_key") != nullptr;
      }))
    return E_OUTOFMEMORY;
  return S_OK;
}

// Name and strength are set as a pair, so neither bit can be present without the other.
void JX_encryption_key::set_algorithm(const WCHAR* algorithm, int strength) {
  QL_trace(u"JX_encryption_key::set_algorithm", 0);
  m_algorithm.assign(algorithm);
  m_strength = strength;
  m_present |= kAlgorithm | kStrength;
}

void JX_encryption_key::set_algorithm_description(const WCHAR* description) {
  QL_trace(u"JX_encryption_key::set_algorithm_description", 0);
  m_algorithm_description.assign(description);
  m_present |= kAlgorithmDescription;
}

void JX_encryption_key::set_name(const WCHAR* name) {
  QL_trace(u"JX_encryption_key::set_name", 0);
  m_name.assign(name);
  m_present |= kName;
}

void JX_encryption_key::set_inactivity_timeout(int minutes) {
  QL_trace(u"JX_encryption_key::set_inactivity_timeout", 0);
  // Stored as given, so the reserved values for infinite and default come in through here too;
  // they are told apart when the key is written.
  m_inactivity_timeout = minutes;
  m_present |= kInactivityTimeout;
}

void JX_encryption_key::set_creation_time(const WCHAR* creation_time) {
  QL_trace(u"JX_encryption_key::set_creation_time", 0);
  m_creation_time.assign(creation_time);
  m_present |= kCreationTime;
}

// A text that does not decode leaves the former secret in place, because the old one is cleared in
// the byte overload, which is then not reached.
void JX_encryption_key::set_secret(const QL_string& base64) {
  QL_trace(u"JX_encryption_key::set_secret", 0);
  uint8_t* bytes = nullptr;
  unsigned length = 0;
  bool decoded = false;
  try {
    decoded = base64.base64_to_bytes(&bytes, &length, 0);
  } catch (const std::bad_alloc&) {
    decoded = false;
  }
  if (!decoded) {
    QL_trace_message(u"JX_encryption_key::set_secret",
                     u"Failed to convert base64 encoded secret\n");
    return;
  }
  // That overload handles running out of memory itself, so the decoded bytes are still handed to
  // QL_free_bytes in that case.
  set_secret(bytes, length);
  QL_free_bytes(bytes, length);
}

void JX_encryption_key::set_secret(const uint8_t* bytes, unsigned length) {
  QL_trace(u"JX_encryption_key::set_secret", 0);
  // The old secret goes first, so a failed allocation leaves the key without a secret and not with
  // an outdated one. For the same reason bytes must not point into this key's own secret.
  clear_secret();
  try {
    // The buffer is filled aside and moved in when complete, and the bit is raised last, so the
    // bit is not set for a half-made secret. A null pointer copies nothing and just sizes the
    // buffer to length.
    SecureBuffer secret;
    if (bytes != nullptr && length > 0)
      secret.assign(bytes, length);
    else
      secret.resize(length, false);
    m_secret = std::move(secret);
    m_present |= kSecret;
  } catch (const std::bad_alloc&) {
    QL_trace_message(u"JX_encryption_key::set_secret", u"Failed to allocate secret\n");
  }
}

void JX_encryption_key::set_key_context(const WCHAR* key_context) {
  QL_trace(u"JX_encryption_key::set_key_context", 0);
  // The context is kept in the key id, so without an id this does nothing. set_key_id therefore
  // has to come first, and a later set_key_id replaces the object that holds the context.
  if (m_key_id != nullptr) m_key_id->set_key_context(key_context);
}

void JX_encryption_key::set_user_personal_key(int value) { m_user_personal_key = value; }

int JX_encryption_key::is_user_personal_key() const { return m_user_personal_key; }

const GUID* JX_encryption_key::get_guid() const {
  // The pointer comes from the key id held here, so it must not outlive that id.
  return has(kKeyId) ? m_key_id->get_guid() : nullptr;
}

bool JX_encryption_key::get_key_id(const JX_key_id** out) const {
  if (!has(kKeyId)) return false;
  if (out != nullptr) *out = m_key_id.get();
  return true;
}

bool JX_encryption_key::get_algorithm(const WCHAR** out) const {
  return has(kAlgorithm) && out_text(m_algorithm, out);
}

// Takes the id from an algorithm text made of "QL" and two hex digits: "QL1F" gives 1 * 16 + 15 =
// 31. Two digits reach at most 255, which fits the BYTE. On failure *out is left alone.
bool JX_encryption_key::get_algorithm_id(BYTE* out) const {
  if (!has(kAlgorithm) || m_algorithm.wstr() == nullptr) return false;
  const std::u16string_view text(m_algorithm.wstr());
  // The length is tested first, which makes the index accesses here and below valid.
  if (text.size() != 4 || text[0] != u'Q' || text[1] != u'L') return false;
  const int high = hex_digit(text[2]);
  const int low = hex_digit(text[3]);
  if (high < 0 || low < 0) return false;
  if (out != nullptr) *out = static_cast<BYTE>(high * 16 + low);
  return true;
}

bool JX_encryption_key::get_algorithm_description(const WCHAR** out) const {
  return has(kAlgorithmDescription) && out_text(m_algorithm_description, out);
}

bool JX_encryption_key::get_name(const WCHAR** out) const {
  return has(kName) && out_text(m_name, out);
}

bool JX_encryption_key::get_creation_time(const WCHAR** out) const {
  return has(kCreationTime) && out_text(m_creation_time, out);
}

// True with a null pointer and length 0 means a secret that is set but empty; false means none is
// set. The bytes stay owned by the key, and set_secret or clear_secret ends their validity.
bool JX_encryption_key::get_secret(const uint8_t** bytes, unsigned* length) const {
  if (!has(kSecret)) return false;
  if (bytes != nullptr) *bytes = m_secret.isEmpty() ? nullptr : m_secret.data();
  if (length != nullptr) *length = static_cast<unsigned>(m_secret.size());
  return true;
}

bool JX_encryption_key::get_strength(int* out) const {
  if (!has(kStrength)) return false;
  if (out != nullptr) *out = m_strength;
  return true;
}

bool JX_encryption_key::get_inactivity_timeout(int* out) const {
  if (!has(kInactivityTimeout)) return false;
  if (out != nullptr) *out = m_inactivity_timeout;
  return true;
}

// Compares identity only: the key id and its context, not the name, the algorithm or the secret.
// Two keys without an id count as the same, and one with an id differs from one without; the
// context is treated likewise.
bool JX_encryption_key::differs(const JX_encryption_key& other) const {
  QL_trace(u"JX_encryption_key::differs", 0);
  if (!has(kKeyId) && !other.has(kKeyId)) return false;
  if (!has(kKeyId) || !other.has(kKeyId)) return true;
  if (!(*m_key_id == *other.m_key_id)) return true;
  const WCHAR* mine = nullptr;
  const WCHAR* theirs = nullptr;
  const bool have_mine = m_key_id->get_key_context(&mine);
  const bool have_theirs = other.m_key_id->get_key_context(&theirs);
  if (!have_mine && !have_theirs) return false;
  if (!have_mine || !have_theirs) return true;
  // The views compare the characters; comparing the two pointers would tell only whether they are
  // the same storage.
  return std::u16string_view(mine) != std::u16string_view(theirs);
}

// Orders by name, with nameless keys first. Two nameless keys are neither less than the other,
// which keeps this a strict ordering fit for sorting. Names compare by UTF-16 code unit and so by
// case: "Z" (90) comes before "a" (97).
bool JX_encryption_key::is_less(const JX_encryption_key& other) const {
  const bool have_mine = has(kName) && m_name.wstr() != nullptr;
  const bool have_theirs = other.has(kName) && other.m_name.wstr() != nullptr;
  if (!have_mine) return have_theirs;
  if (!have_theirs) return false;
  return std::u16string_view(m_name.wstr()) < std::u16string_view(other.m_name.wstr());
}

void JX_encryption_key::clear_secret() {
  QL_trace(u"JX_encryption_key::clear_secret", 0);
  m_secret = SecureBuffer();  // the old storage is wiped before it is released
  // Dropping the bit along with the bytes keeps get_secret from reporting an empty secret where
  // there is none.
  m_present &= ~kSecret;
}
