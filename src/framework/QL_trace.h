// Trace line builders and the trace sink. Every function of the system traces its entry
// under its fully qualified name; texts after the marker "<secret>" are masked by the sink.
#pragma once

#include <cstdarg>

#include "platform/guid.h"
#include "platform/win32.h"

void QL_trace(const WCHAR* name, int level, const WCHAR* format = nullptr, ...);
void QL_trace_message(const WCHAR* name, const WCHAR* format, ...);
void QL_vtrace_message(const WCHAR* name, const WCHAR* format, va_list args);
void QL_trace_error(const WCHAR* name, int code);
void QL_trace_last_error(const WCHAR* name);
void QL_trace_interface(const WCHAR* name, int level, const GUID* iid);
void QL_trace_addref(const WCHAR* name, const void* object, int count);
void QL_trace_release(const WCHAR* name, const void* object, int count);
void QL_register_interface_name(const GUID& iid, const WCHAR* name);
// Whether a text written now would be kept: the switch as the sink sees it (the cached
// reading, the registry when that is stale). Builders ask first and format nothing when off.
bool QL_trace_enabled();
// The sink: masks, checks the switch and appends the text to the trace file.
void QL_trace_write(const WCHAR* text);
