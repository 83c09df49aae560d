#include "platform/localmem.h"

#include <cstdlib>

extern "C" HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  // Zero bytes still gives a block that LocalFree accepts.
  void* block = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes == 0 ? 1 : bytes)
                                        : std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

extern "C" HLOCAL LocalFree(HLOCAL block) {
  std::free(block);
  return nullptr;
}
