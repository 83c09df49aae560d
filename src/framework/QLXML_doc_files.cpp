// TEMPORARY until the platform's file API lands: the file operations fail.
#include "framework/QLXML_doc.h"

int QLXML_doc::load_file(const WCHAR*) { return 0; }
int QLXML_doc::load_handle(HANDLE) { return 0; }
int QLXML_doc::save_file(const WCHAR*) { return 0; }
int QLXML_doc::save_handle(HANDLE) { return 0; }
