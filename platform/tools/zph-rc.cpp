// zph-rc: compiles string-table scripts into a resource file, or into a C++ source that
// embeds them in a module.
//   zph-rc [--cpp] -o OUTPUT SCRIPT...
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "resource_script.h"

namespace {

int usage() {
  std::cerr << "usage: zph-rc [--cpp] -o OUTPUT SCRIPT...\n";
  return 2;
}

bool read_file(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Written beside the target and renamed, so a failed run never leaves half a file.
bool write_file(const std::string& path, const std::string& bytes) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool cpp = false;
  std::string output;
  std::vector<std::string> scripts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cpp") == 0) {
      cpp = true;
    } else if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
      output = argv[++i];
    } else if (argv[i][0] == '-') {
      return usage();
    } else {
      scripts.push_back(argv[i]);
    }
  }
  if (output.empty() || scripts.empty()) return usage();

  std::vector<zph::platform::ResourceItem> items;
  for (const std::string& script : scripts) {
    std::string text, error;
    if (!read_file(script, &text)) {
      std::cerr << "zph-rc: cannot read " << script << "\n";
      return 1;
    }
    if (!zph::rc::parse_string_script(text, &items, &error)) {
      std::cerr << script << ": " << error << "\n";
      return 1;
    }
  }
  std::vector<BYTE> image;
  std::string error;
  if (!zph::platform::build_resource_image(items, &image, &error)) {
    std::cerr << "zph-rc: " << error << "\n";
    return 1;
  }
  const std::string bytes = cpp ? zph::rc::embed_as_cpp(image) : std::string(image.begin(), image.end());
  if (!write_file(output, bytes)) {
    std::cerr << "zph-rc: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
