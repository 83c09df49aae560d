// Helpers the harnesses share: the input read as the texts the readers take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace zph_fuzz {

// The bytes as UTF-16LE units (an odd last byte dropped); zero units stay in.
inline std::u16string wideText(const uint8_t* data, size_t size) {
  std::u16string text;
  text.reserve(size / 2);
  for (size_t i = 0; i + 1 < size; i += 2)
    text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  return text;
}

inline std::string narrowText(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace zph_fuzz

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

namespace zph_fuzz {

// A private ZPH_ROOT for the process, made once before the first input.
inline void makeRoot() {
  static bool made = false;
  if (made) return;
  // In memory where the machine has it: the stores under the root sync every write.
  std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  pattern += "/zph-fuzz-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  char* path = mkdtemp(buffer.data());
  if (path == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  setenv("ZPH_ROOT", path, 1);
  static const std::string root = path;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  });
  made = true;
}

}  // namespace zph_fuzz
