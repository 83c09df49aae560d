// The parser of the system's XML dialect: elements, attributes, text of childless
// elements, comments and the "?xml" declaration. Positions point into NUL-terminated text.
#pragma once

#include "framework/QLXML_node.h"
#include "framework/QLXML_text_buffer.h"
#include "platform/win32.h"

// Elements nested deeper than this fail the load instead of exhausting the stack.
constexpr int kQLXML_max_depth = 256;

// Skips white space and whole comments ("<!--" to "-->").
const WCHAR* QLXML_skip_space(const WCHAR* position);
// At the character after '<' (or "</"): skips white space, then takes the name up to the
// first space, '/', '>' or the end. Answers the position after the name.
const WCHAR* QLXML_read_tag_name(const WCHAR* position, QLXML_text_buffer& name);
// At the attributes of a start tag: sets them on element and answers the position after the
// tag's '>' (white space and comments skipped), or null when the tag is malformed.
const WCHAR* QLXML_parse_attributes(QLXML_node* element, const WCHAR* position, bool& self_closed);
// Appends the elements found at position to parent, up to the end of the text or a closing
// tag; answers where it stopped, or null when the text is malformed. depth is the nesting
// level of the elements this call makes.
const WCHAR* QLXML_parse_elements(QLXML_node* parent, const WCHAR* position, int depth);
// 65001 when the text opens with a declaration whose encoding is "UTF-8", else CP_ACP.
UINT QLXML_detect_code_page(const WCHAR* text);
