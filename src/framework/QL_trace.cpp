// Until the trace file sink lands, the builders accept every call and write nothing, so
// that every part of the system can trace from the start.
#include "framework/QL_trace.h"

void QL_trace(const WCHAR*, int, const WCHAR*, ...) {}
void QL_trace_message(const WCHAR*, const WCHAR*, ...) {}
void QL_vtrace_message(const WCHAR*, const WCHAR*, va_list) {}
void QL_trace_error(const WCHAR*, int) {}
void QL_trace_last_error(const WCHAR*) {}
void QL_trace_interface(const WCHAR*, int, const GUID*) {}
void QL_trace_addref(const WCHAR*, const void*, int) {}
void QL_trace_release(const WCHAR*, const void*, int) {}
void QL_register_interface_name(const GUID&, const WCHAR*) {}
void QL_trace_write(const WCHAR*) {}
