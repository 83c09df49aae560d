// One attribute of an element, linked both ways in its element's attribute list.
#pragma once

#include "framework/QLXML_text_buffer.h"
#include "framework/QL_xml.h"

class QLXML_node;

class QLXML_attrib final : public QL_xml_attrib {
 public:
  const WCHAR* name() override;
  const WCHAR* value() override;

  QLXML_attrib* next() const { return m_next; }
  const WCHAR* name_text() const { return m_name.text(); }

 private:
  friend class QLXML_node;
  QLXML_attrib(const WCHAR* name, const WCHAR* value);
  ~QLXML_attrib() = default;

  QLXML_text_buffer m_name;
  QLXML_text_buffer m_value;
  QLXML_attrib* m_next = nullptr;
  QLXML_attrib* m_previous = nullptr;
};
