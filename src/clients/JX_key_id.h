// A key identifier as the host and the vault driver see it: the key's GUID, the provider that
// owns the key and the provider's context of it (for our keys, the credential that loaded it).
#pragma once

#include <memory>

#include "framework/QL_string.h"
#include "platform/guid.h"
#include "platform/win32.h"

class JX_key_id {
 public:
  // {9670BF2B-DAB0-4198-0500-000000000000}: no id at all; storing it changes nothing.
  static const GUID kNoId;
  // {9670BF2B-DAB0-4198-0000-000000000000}: the explicit null id.
  static const GUID kNullId;

  JX_key_id();
  // guid may be null (nothing stored); either text may be null (none).
  JX_key_id(const GUID* guid, const WCHAR* provider_id, const WCHAR* key_context);
  JX_key_id(const JX_key_id& other);
  JX_key_id& operator=(const JX_key_id& other);
  virtual ~JX_key_id();

  // The no-id value leaves the id as it was, the null value makes it set and null (the GUID
  // bytes untouched), any other value is stored and makes it set and not null.
  void set_guid(const GUID* guid);
  // The GUIDs only: ids that differ in provider or context still name the same key.
  bool operator==(const JX_key_id& other) const;

  virtual void set_null();
  // Null leaves no text.
  virtual void set_provider_id(const WCHAR* provider_id);
  virtual void set_key_context(const WCHAR* key_context);
  // The stored bytes, whatever the flags say.
  virtual const GUID* get_guid() const;
  // False when not set or null; otherwise copies the GUID into out when given.
  virtual bool copy_guid(GUID* out) const;
  virtual bool is_null() const;
  // False when there is none; out may be null.
  virtual bool get_provider_id(const WCHAR** out) const;
  virtual bool get_key_context(const WCHAR** out) const;
  // A null id clones to a bare null id; any other keeps its GUID, texts and set state.
  virtual bool clone(std::unique_ptr<JX_key_id>& out) const;
  virtual void clear();

  bool is_set() const { return m_set != 0; }

 private:
  void copy_from(const JX_key_id& other);

  int m_set = 0;
  int m_null = 0;
  GUID m_guid{};
  QL_string m_provider_id{static_cast<const WCHAR*>(nullptr)};
  QL_string m_key_context{static_cast<const WCHAR*>(nullptr)};
};
