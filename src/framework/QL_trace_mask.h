// Masks secrets in a trace text: after each "<secret>" marker every character up to the
// closing "</secret>" (or the end of the text, its line end included) becomes '*'.
#pragma once

#include <string>

void QL_trace_mask(std::u16string& text);
