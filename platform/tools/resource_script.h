// The text form of string tables that zph-rc compiles. UTF-8, one statement a line:
//   # a comment
//   LANG 0x0407            the language of the strings that follow (decimal or 0x hex)
//   1001 = Datei öffnen    string id (0..65535) = text
// The text is trimmed; escapes \\ \n \r \t and \uXXXX (for example \u0020 to keep a
// leading space). "id =" with nothing after it stores an empty string, which still
// creates its block.
#pragma once

#include <string>
#include <vector>

#include "platform/resources.h"

namespace zph::rc {

// Adds the string-table blocks of one script to *items (several scripts may share one list;
// a string defined twice for one language is an error). false with *error "line N: ...".
bool parse_string_script(const std::string& text, std::vector<zph::platform::ResourceItem>* items,
                         std::string* error);

// A C++ source that embeds an image into a module: the section ".zph_rsrc" and the exported
// symbols zph_module_resources and zph_module_resources_size.
std::string embed_as_cpp(const std::vector<BYTE>& image);

}  // namespace zph::rc
