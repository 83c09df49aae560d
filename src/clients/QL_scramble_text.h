// The reversible text scrambler of the core-service call. A text of n UTF-16 units becomes
// n + ceil(n / 15) nonzero units: the units chained by XOR and byte-swapped, their low 15 bits
// each offset, then one unit per 15 carrying their top bits. It hides the text from a casual
// look only; it protects nothing.
#pragma once

#include "platform/oleauto.h"
#include "platform/win32.h"

// S_OK with a new BSTR in *out (freed with SysFreeString); E_INVALIDARG for a null text or
// out; E_OUTOFMEMORY.
HRESULT QL_scramble_text(const WCHAR* text, BSTR* out);
// The inverse, reading the input up to its first zero unit; same results.
HRESULT QL_unscramble_text(const WCHAR* text, BSTR* out);
