// Feeds arbitrary bytes to the dialog library's answers script as the file it reads. A
// script that does not parse is refused with std::runtime_error, nothing else.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include "FuzzInput.h"
#include "ScriptedFrontEnd.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zph_fuzz::makeRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = std::string(getenv("ZPH_ROOT")) + "/answers.txt";
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    vyr::zph::ui::ScriptedFrontEnd script(path);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
