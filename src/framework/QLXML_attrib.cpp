#include "framework/QLXML_attrib.h"

#include "framework/QL_trace.h"

QLXML_attrib::QLXML_attrib(const WCHAR* name, const WCHAR* value) : m_name(name), m_value(value) {}

const WCHAR* QLXML_attrib::name() {
  QL_trace(u"QLXML_attrib::name", 0);
  return m_name.text();
}

const WCHAR* QLXML_attrib::value() {
  QL_trace(u"QLXML_attrib::value", 0);
  return m_value.text();
}
