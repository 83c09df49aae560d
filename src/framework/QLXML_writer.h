// The writer of the system's XML dialect: two spaces of indent per level, CR LF line ends,
// values in double quotes, and the "?xml" declaration without a closing tag.
#pragma once

#include "framework/QLXML_node.h"
#include "framework/QLXML_text_buffer.h"

// Appends element and its subtree at the given depth; a text wins over children.
void QLXML_write_element(int depth, QLXML_node* element, QLXML_text_buffer& out);
