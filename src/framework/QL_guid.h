// A GUID together with its braced upper-case text, kept wide and narrow so that ids can be
// written into XML, object names and traces without formatting at each use.
#pragma once

#include "platform/guid.h"

class QL_guid : public GUID {
 public:
  QL_guid();
  explicit QL_guid(const GUID& guid);
  explicit QL_guid(const GUID* guid);
  // Braced (38 characters) or bare (36) text; anything else gives the all-zero GUID.
  explicit QL_guid(const char* text);
  explicit QL_guid(const WCHAR* text);
  virtual ~QL_guid() = default;

  GUID* get_guid() { return this; }
  const GUID* get_guid() const { return this; }
  const WCHAR* wstr() const { return m_wide; }
  const char* str() const { return m_narrow; }

 private:
  void write_texts();

  WCHAR m_wide[39];
  char m_narrow[39];
};
