// Display names of interface ids for the COM traces: a process-wide list, filled during
// start-up and class-object creation, read by every interface trace. Entries are only added.
#pragma once

#include <atomic>
#include <string>

#include "platform/guid.h"
#include "platform/win32.h"

class QL_interface_association {
 public:
  // The name is kept to its first 39 characters.
  QL_interface_association(const GUID& iid, const WCHAR* name, QL_interface_association* next);
  virtual ~QL_interface_association() = default;
  QL_interface_association(const QL_interface_association&) = delete;
  QL_interface_association& operator=(const QL_interface_association&) = delete;

  const GUID& iid() const { return m_iid; }
  const std::u16string& name() const { return m_name; }
  QL_interface_association* next() const { return m_next; }

  static constexpr size_t kMaxName = 39;

 private:
  friend class QL_interface_association_list;

  GUID m_iid;
  std::u16string m_name;
  QL_interface_association* m_next;
};

class QL_interface_association_list {
 public:
  constexpr QL_interface_association_list() = default;
  virtual ~QL_interface_association_list();  // deletes every entry
  QL_interface_association_list(const QL_interface_association_list&) = delete;
  QL_interface_association_list& operator=(const QL_interface_association_list&) = delete;

  // Adds at the head; safe against concurrent adds and lookups.
  void add(const GUID& iid, const WCHAR* name);
  // The name of the first entry (from the head) with that id; false when none.
  bool find(const GUID& iid, std::u16string* name) const;

  // The module's one list.
  static QL_interface_association_list& instance();

 private:
  std::atomic<QL_interface_association*> m_head{nullptr};
};
