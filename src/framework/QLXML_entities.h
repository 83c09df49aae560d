// The dialect's entity rules, shared by the parser, the writer and the decoded setters.
#pragma once

#include "framework/QLXML_text_buffer.h"

// Appends text with '"', '&', the apostrophe, '<' and '>' written as references.
void QLXML_encode_entities(const WCHAR* text, QLXML_text_buffer& out);
// Appends text with its references resolved: the five names ignoring case, "&#" and a
// decimal number (cut to 16 bits; 0 gives nothing); other names are dropped; a '&' with
// no later ';' stays as it is.
void QLXML_decode_entities(const WCHAR* text, QLXML_text_buffer& out);
