// One file key as the host and the vault driver see it: attributes, each marked present or
// absent in the presence word, and the key's secret, which is wiped before its memory goes.
#pragma once

#include <cstdint>
#include <memory>

#include "base/SecureBuffer.h"
#include "clients/JX_key_id.h"
#include "framework/QL_string.h"
#include "platform/guid.h"
#include "platform/win32.h"

class QLXML_node;

class JX_encryption_key {
 public:
  // Presence bits; 0x40 is not used.
  static constexpr DWORD kAlgorithm = 0x01;
  static constexpr DWORD kName = 0x02;
  static constexpr DWORD kInactivityTimeout = 0x04;
  static constexpr DWORD kKeyId = 0x08;
  static constexpr DWORD kStrength = 0x10;
  static constexpr DWORD kCreationTime = 0x20;
  static constexpr DWORD kSecret = 0x80;
  static constexpr DWORD kAlgorithmDescription = 0x100;
  // What a key needs before it can be written.
  static constexpr DWORD kMandatory = kAlgorithm | kName | kKeyId | kStrength;

  static constexpr int kTimeoutInfinite = -1;
  static constexpr int kTimeoutDefault = -2;

  JX_encryption_key();
  JX_encryption_key(const JX_encryption_key& other);
  JX_encryption_key(JX_encryption_key&& other) noexcept;
  JX_encryption_key& operator=(const JX_encryption_key& other);
  JX_encryption_key& operator=(JX_encryption_key&& other) noexcept;
  virtual ~JX_encryption_key();

  // Stores a clone; the key id counts as present only when the clone was made.
  void set_key_id(const JX_key_id& key_id);

  // One "key" element under parent; the secret only when with_secret is true.
  virtual HRESULT to_xml(QLXML_node* parent, bool with_secret);
  virtual void set_algorithm(const WCHAR* algorithm, int strength);
  virtual void set_algorithm_description(const WCHAR* description);
  virtual void set_name(const WCHAR* name);
  // Minutes; kTimeoutInfinite and kTimeoutDefault have their own meaning.
  virtual void set_inactivity_timeout(int minutes);
  virtual void set_creation_time(const WCHAR* creation_time);
  // Base64 text; text that does not decode leaves the key unchanged.
  virtual void set_secret(const QL_string& base64);
  // A copy of the bytes (zeros when bytes is null and length is not 0).
  virtual void set_secret(const uint8_t* bytes, unsigned length);
  // Forwards to the key id; nothing without one.
  virtual void set_key_context(const WCHAR* key_context);
  virtual void set_user_personal_key(int value);
  virtual int is_user_personal_key() const;
  // The key id's GUID bytes, null without a key id.
  virtual const GUID* get_guid() const;
  // Getters answer false for an absent attribute; every out pointer may be null. Texts and
  // the secret are the key's own, valid until the key changes.
  virtual bool get_key_id(const JX_key_id** out) const;
  virtual bool get_algorithm(const WCHAR** out) const;
  // True only for an algorithm text "QL" followed by two hex digits.
  virtual bool get_algorithm_id(BYTE* out) const;
  virtual bool get_algorithm_description(const WCHAR** out) const;
  virtual bool get_name(const WCHAR** out) const;
  virtual bool get_creation_time(const WCHAR** out) const;
  virtual bool get_secret(const uint8_t** bytes, unsigned* length) const;
  virtual bool get_strength(int* out) const;
  virtual bool get_inactivity_timeout(int* out) const;
  // Keys differ unless both lack a key id, or both have one with equal GUIDs and equal key
  // contexts. Provider ids play no part.
  virtual bool differs(const JX_encryption_key& other) const;
  // By name in UTF-16 code units; a key without a name sorts first.
  virtual bool is_less(const JX_encryption_key& other) const;
  virtual void clear_secret();

  DWORD presence() const { return m_present; }

 private:
  bool has(DWORD bit) const { return (m_present & bit) != 0; }
  void release_all();
  void copy_from(const JX_encryption_key& other);
  // The body of to_xml once the key element exists.
  HRESULT write_content(QLXML_node* key, bool with_secret);

  QL_string m_algorithm{static_cast<const WCHAR*>(nullptr)};
  int m_strength = 0;
  QL_string m_name{static_cast<const WCHAR*>(nullptr)};
  QL_string m_algorithm_description{static_cast<const WCHAR*>(nullptr)};
  int m_inactivity_timeout = 0;
  std::unique_ptr<JX_key_id> m_key_id;
  QL_string m_creation_time{static_cast<const WCHAR*>(nullptr)};
  vyr::zph::base::SecureBuffer m_secret;
  DWORD m_present = 0;
  int m_user_personal_key = 0;
};
