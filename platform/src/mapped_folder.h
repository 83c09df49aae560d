// Internal: folders that exist on any Windows machine, made under the root on first use.
#pragma once

#include <string>

namespace zph::platform::detail {
// Creates the folder and its missing parents; answers its Linux path ("" when unmappable).
std::string ensure_mapped_folder(const std::u16string& windowsFolder);
}
