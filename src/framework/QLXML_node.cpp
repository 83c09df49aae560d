#include "framework/QLXML_node.h"

#include <map>
#include <new>

#include "framework/QLXML_entities.h"
#include "framework/QL_trace.h"
#include "platform/text.h"

namespace {

// A null name matches nothing.
bool names_match(const WCHAR* a, const WCHAR* b) {
  return a != nullptr && b != nullptr && _wcsicmp(a, b) == 0;
}

thread_local uint64_t t_attribute_name_comparisons = 0;

bool attribute_name_matches(const QLXML_attrib* attribute, const WCHAR* name) {
  ++t_attribute_name_comparisons;
  return names_match(attribute->name_text(), name);
}

// An element indexes its attributes once it has more than this many.
constexpr size_t kIndexAfter = 8;

// Orders names as names_match compares them (ASCII letters folded). A tree rather than a
// hash: its lookups stay logarithmic even for names chosen to collide.
struct folded_name_less {
  bool operator()(const WCHAR* a, const WCHAR* b) const {
    ++t_attribute_name_comparisons;
    return _wcsicmp(a, b) < 0;
  }
};

// The first '/'-separated component of path that is not empty; false when there is none.
bool first_component(const WCHAR* path, const WCHAR*& start, const WCHAR*& end) {
  if (path == nullptr) return false;
  while (*path == u'/') ++path;
  if (*path == 0) return false;
  start = path;
  while (*path != 0 && *path != u'/') ++path;
  end = path;
  return true;
}

}  // namespace

// Keys are the attributes' own names, which never change while they are listed.
struct QLXML_node::attribute_index {
  std::map<const WCHAR*, QLXML_attrib*, folded_name_less> by_name;
};

QLXML_node::QLXML_node(const WCHAR* name) : m_name(name) {}

QLXML_node::~QLXML_node() {
  QLXML_attrib* attribute = m_first_attribute;
  while (attribute != nullptr) {
    QLXML_attrib* next = attribute->m_next;
    delete attribute;
    attribute = next;
  }
}

QLXML_node* QLXML_node::create(const WCHAR* name) {
  try {
    return new (std::nothrow) QLXML_node(name);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool QLXML_node::is_declaration() const { return m_name.compare_nocase(u"?xml") == 0; }

bool QLXML_node::is_self_or_ancestor(const QLXML_node* node) const {
  for (const QLXML_node* walk = this; walk != nullptr; walk = walk->m_parent)
    if (walk == node) return true;
  return false;
}

uint64_t QLXML_node::attribute_name_comparisons() { return t_attribute_name_comparisons; }

QLXML_attrib* QLXML_node::find_attribute(const WCHAR* name) const {
  if (name == nullptr) return nullptr;
  if (m_attribute_index != nullptr) {
    const auto found = m_attribute_index->by_name.find(name);
    return found == m_attribute_index->by_name.end() ? nullptr : found->second;
  }
  for (QLXML_attrib* a = m_first_attribute; a != nullptr; a = a->m_next)
    if (attribute_name_matches(a, name)) return a;
  return nullptr;
}

const WCHAR* QLXML_node::name() {
  QL_trace(u"QLXML_node::name", 0);
  return m_name.text();
}

QL_xml_attrib* QLXML_node::attribute(unsigned index, const WCHAR* name) {
  QL_trace(u"QLXML_node::attribute", 0);
  // No two attributes share a name: set_attribute replaces instead of adding.
  if (name != nullptr && index == 0) return find_attribute(name);
  for (QLXML_attrib* a = m_first_attribute; a != nullptr; a = a->m_next) {
    if (name != nullptr && !attribute_name_matches(a, name)) continue;
    if (index == 0) return a;
    --index;
  }
  return nullptr;
}

int QLXML_node::set_attribute(const WCHAR* name, const WCHAR* value) {
  QL_trace(u"QLXML_node::set_attribute", 0);
  if (name == nullptr) return 0;
  if (QLXML_attrib* existing = find_attribute(name)) {
    existing->m_value.assign(value);
    return 1;
  }
  QLXML_attrib* added = nullptr;
  try {
    added = new (std::nothrow) QLXML_attrib(name, value);
  } catch (const std::bad_alloc&) {
    added = nullptr;
  }
  if (added == nullptr) return 0;
  append_attribute(added);
  return 1;
}

void QLXML_node::append_attribute(QLXML_attrib* added) {
  if (m_last_attribute == nullptr)
    m_first_attribute = added;
  else
    m_last_attribute->m_next = added;
  added->m_previous = m_last_attribute;
  m_last_attribute = added;
  ++m_attribute_count;
  if (m_attribute_index == nullptr && m_attribute_count <= kIndexAfter) return;
  try {
    if (m_attribute_index != nullptr) {
      m_attribute_index->by_name.emplace(added->name_text(), added);
      return;
    }
    auto index = std::make_unique<attribute_index>();
    for (QLXML_attrib* a = m_first_attribute; a != nullptr; a = a->m_next)
      index->by_name.emplace(a->name_text(), a);
    m_attribute_index = std::move(index);
  } catch (const std::bad_alloc&) {
    // Lookups walk the list instead; a later attribute tries again.
    m_attribute_index.reset();
  }
}

void QLXML_node::unindex_attribute(const QLXML_attrib* removed) {
  --m_attribute_count;
  if (m_last_attribute == removed) m_last_attribute = removed->m_previous;
  if (m_attribute_index != nullptr) m_attribute_index->by_name.erase(removed->name_text());
}

int QLXML_node::set_attribute_decoded(const WCHAR* name, const WCHAR* value) {
  QL_trace(u"QLXML_node::set_attribute_decoded", 0);
  QLXML_text_buffer decoded;
  QLXML_decode_entities(value, decoded);
  return set_attribute(name, decoded.text());
}

void QLXML_node::remove_attribute(const WCHAR* name) {
  QL_trace(u"QLXML_node::remove_attribute", 0);
  QLXML_attrib* a = find_attribute(name);
  if (a == nullptr) return;
  if (a->m_previous != nullptr)
    a->m_previous->m_next = a->m_next;
  else
    m_first_attribute = a->m_next;
  if (a->m_next != nullptr) a->m_next->m_previous = a->m_previous;
  unindex_attribute(a);
  delete a;
}

const WCHAR* QLXML_node::get_attribute(const WCHAR* name) {
  QL_trace(u"QLXML_node::get_attribute", 0);
  QLXML_attrib* a = find_attribute(name);
  return a == nullptr ? u"" : a->m_value.text();
}

const WCHAR* QLXML_node::text() {
  QL_trace(u"QLXML_node::text", 0);
  return m_text.text();
}

void QLXML_node::set_text(const WCHAR* text) {
  QL_trace(u"QLXML_node::set_text", 0);
  m_text.assign(text);
}

void QLXML_node::set_text_decoded(const WCHAR* text) {
  QL_trace(u"QLXML_node::set_text_decoded", 0);
  // Decoded apart first: text may be this element's own text.
  QLXML_text_buffer decoded;
  QLXML_decode_entities(text, decoded);
  m_text.swap(decoded);
}

void QLXML_node::append_inner_text(QLXML_text_buffer& out) const {
  if (m_text.length() != 0) {
    out.append(m_text);
    return;
  }
  for (QLXML_node* c = m_first_child; c != nullptr; c = c->m_next_sibling)
    c->append_inner_text(out);
}

WCHAR* QLXML_node::inner_text() {
  QL_trace(u"QLXML_node::inner_text", 0);
  QLXML_text_buffer out(QLXML_text_buffer::kLargeBlock);
  append_inner_text(out);
  return out.copy_to_heap();
}

int QLXML_node::has_children() {
  QL_trace(u"QLXML_node::has_children", 0);
  return m_first_child != nullptr ? 1 : 0;
}

QL_xml_node* QLXML_node::child(unsigned index, const WCHAR* name) {
  QL_trace(u"QLXML_node::child", 0);
  for (QLXML_node* c = m_first_child; c != nullptr; c = c->m_next_sibling) {
    if (name != nullptr && !names_match(c->m_name.text(), name)) continue;
    if (index == 0) return c;
    --index;
  }
  return nullptr;
}

QL_xml_node* QLXML_node::find_descendant(const WCHAR* name) {
  QL_trace(u"QLXML_node::find_descendant", 0);
  if (name == nullptr || *name == 0) return nullptr;
  for (QLXML_node* c = m_first_child; c != nullptr; c = c->m_next_sibling) {
    if (names_match(c->m_name.text(), name)) return c;
    if (QL_xml_node* found = c->find_descendant(name)) return found;
  }
  return nullptr;
}

QL_xml_node* QLXML_node::add_child(const WCHAR* name) {
  QL_trace(u"QLXML_node::add_child", 0);
  QLXML_node* added = create(name);
  if (added == nullptr) return nullptr;
  append_child(added);
  return added;
}

void QLXML_node::append_child(QL_xml_node* element) {
  QL_trace(u"QLXML_node::append_child", 0);
  QLXML_node* node = from(element);
  if (node == nullptr) return;
  // An ancestor (or this element) as a child would make a cycle.
  if (is_self_or_ancestor(node)) {
    QL_trace_message(u"QLXML_node::append_child",
                     u"refused: the element is this element or one of its ancestors");
    return;
  }
  // Still linked elsewhere: take it out of that list so no two lists share it.
  if (node->m_parent != nullptr) node->m_parent->detach_child(node);
  node->m_next_sibling = nullptr;
  node->m_parent = this;
  if (m_last_child == nullptr)
    m_first_child = node;
  else
    m_last_child->m_next_sibling = node;
  m_last_child = node;
}

void QLXML_node::detach_child(QL_xml_node* element) {
  QL_trace(u"QLXML_node::detach_child", 0);
  QLXML_node* node = from(element);
  if (node == nullptr || node->m_parent != this) return;
  QLXML_node* previous = nullptr;
  for (QLXML_node* c = m_first_child; c != nullptr; previous = c, c = c->m_next_sibling) {
    if (c != node) continue;
    if (previous == nullptr)
      m_first_child = c->m_next_sibling;
    else
      previous->m_next_sibling = c->m_next_sibling;
    if (m_last_child == c) m_last_child = previous;
    c->m_next_sibling = nullptr;
    c->m_parent = nullptr;
    return;
  }
}

QL_xml_node* QLXML_node::child_by_attribute(const WCHAR* name, const WCHAR* value) {
  QL_trace(u"QLXML_node::child_by_attribute", 0);
  if (value == nullptr) value = u"";
  for (QLXML_node* c = m_first_child; c != nullptr; c = c->m_next_sibling)
    if (_wcsicmp(c->get_attribute(name), value) == 0) return c;
  return nullptr;
}

QL_xml_node* QLXML_node::find_path(const WCHAR* path) {
  QL_trace(u"QLXML_node::find_path", 0);
  try {
    QL_xml_node* current = this;
    QLXML_text_buffer component;
    const WCHAR* start = nullptr;
    const WCHAR* end = nullptr;
    while (current != nullptr && first_component(path, start, end)) {
      component.clear();
      component.append(start, static_cast<size_t>(end - start));
      current = current->child(0, component.text());
      path = end;
    }
    return current;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

QL_xml_node* QLXML_node::find_path_backtracking(const WCHAR* path) {
  QL_trace(u"QLXML_node::find_path_backtracking", 0);
  const WCHAR* start = nullptr;
  const WCHAR* end = nullptr;
  if (!first_component(path, start, end)) return this;
  const WCHAR* rest = *end == u'/' ? end + 1 : end;
  try {
    QLXML_text_buffer component;
    component.append(start, static_cast<size_t>(end - start));
    for (QLXML_node* c = m_first_child; c != nullptr; c = c->m_next_sibling) {
      if (!names_match(c->m_name.text(), component.text())) continue;
      if (QL_xml_node* found = c->find_path_backtracking(rest)) return found;
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return nullptr;
}

QL_xml_node* QLXML_node::parent() {
  QL_trace(u"QLXML_node::parent", 0);
  return m_parent;
}

QL_xml_node* QLXML_node::clone_to(QL_xml_node* source, QL_xml_node* target_parent) {
  QL_trace(u"QLXML_node::clone_to", 0);
  QLXML_node* from_node = from(source);
  if (from_node == nullptr || target_parent == nullptr) return nullptr;
  QLXML_node* copy = from(target_parent->add_child(from_node->m_name.text()));
  if (copy == nullptr) return nullptr;
  copy->set_text(from_node->m_text.text());
  for (QLXML_attrib* a = from_node->m_first_attribute; a != nullptr; a = a->m_next)
    if (copy->set_attribute(a->m_name.text(), a->m_value.text()) == 0) return nullptr;
  return copy;
}

int QLXML_node::copy_children(QL_xml_node* source, QL_xml_node* target_parent,
                              const WCHAR* filter) {
  QL_trace(u"QLXML_node::copy_children", 0);
  QLXML_node* from_node = from(source);
  QLXML_node* target = from(target_parent);
  if (from_node == nullptr || target == nullptr) return 0;
  // A target inside the source would receive its own copies for ever.
  if (target->is_self_or_ancestor(from_node)) {
    QL_trace_message(u"QLXML_node::copy_children", u"refused: the target lies inside the source");
    return 0;
  }
  for (QLXML_node* c = from_node->m_first_child; c != nullptr; c = c->m_next_sibling) {
    if (filter != nullptr && !names_match(c->m_name.text(), filter)) continue;
    QL_xml_node* copy = clone_to(c, target);
    if (copy == nullptr || copy_children(c, copy, nullptr) == 0) return 0;
  }
  return 1;
}

void QLXML_node::destroy() {
  QL_trace(u"QLXML_node::destroy", 0);
  // Never leave a parent pointing at freed memory.
  if (m_parent != nullptr) m_parent->detach_child(this);
  QLXML_node* c = m_first_child;
  while (c != nullptr) {
    QLXML_node* next = c->m_next_sibling;
    c->m_parent = nullptr;
    c->m_next_sibling = nullptr;
    c->destroy();
    c = next;
  }
  m_first_child = m_last_child = nullptr;
  delete this;
}

bool QLXML_node::equals(QL_xml_node* other) {
  QL_trace(u"QLXML_node::equals", 0);
  QLXML_node* node = from(other);
  if (node == nullptr || !names_match(m_name.text(), node->m_name.text())) return false;
  QLXML_attrib* mine = m_first_attribute;
  QLXML_attrib* theirs = node->m_first_attribute;
  for (; mine != nullptr; mine = mine->m_next, theirs = theirs->m_next) {
    if (theirs == nullptr) return false;
    if (!names_match(mine->m_name.text(), theirs->m_name.text())) return false;
    if (!names_match(mine->m_value.text(), theirs->m_value.text())) return false;
  }
  return theirs == nullptr;
}

bool QLXML_node::not_equals(QL_xml_node* other) {
  QL_trace(u"QLXML_node::not_equals", 0);
  return !equals(other);
}

bool QLXML_node::deep_equals(QL_xml_node* other) {
  QL_trace(u"QLXML_node::deep_equals", 0);
  if (other == nullptr || not_equals(other)) return false;
  QLXML_node* mine = m_first_child;
  QLXML_node* theirs = from(other)->m_first_child;
  for (; mine != nullptr; mine = mine->m_next_sibling, theirs = theirs->m_next_sibling) {
    if (theirs == nullptr || !mine->deep_equals(theirs)) return false;
  }
  return theirs == nullptr;
}

void QLXML_node::text_encoded(QLXML_text_buffer& out) {
  QL_trace(u"QLXML_node::text_encoded", 0);
  // Encoded apart first: out may be this element's own text.
  QLXML_text_buffer encoded;
  QLXML_encode_entities(m_text.text(), encoded);
  out.clear();
  out.append(encoded);
}
