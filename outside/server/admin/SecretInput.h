// Secrets for zph-admin come from a file or from stdin ("-"), never from the command line,
// and live only in wiping storage.
#pragma once

#include <string>

#include "framework/QL_string.h"
#include "server/SecretBytes.h"

namespace zph::server {

// The whole content of path, or of stdin for "-"; false when it cannot be read.
bool read_secret_file(const std::string& path, SecretBytes& out);

// A password: the file's UTF-8 text without one trailing line break. Empty text, text that
// is not UTF-8 and text holding a NUL are refused with a reason in error (never the text).
bool read_password_file(const std::string& path, QL_string& out, std::string& error);

}  // namespace zph::server
