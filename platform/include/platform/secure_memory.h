// Memory for secrets. It is kept out of core dumps (a host's dumps stay on for everything
// else) and locked in RAM where the process's lock limit allows, else left unlocked. Small
// blocks come from a shared pool of whole-page chunks; a block larger than a chunk gets pages
// of its own. Blocks are zero when handed out and are wiped when given back. Thread-safe.
#pragma once

#include <cstddef>

#include "platform/win32.h"

namespace zph::platform {

// A zeroed block of at least `bytes` bytes (16-byte aligned); null when memory runs out.
ZPH_PLATFORM_API void* secure_alloc(size_t bytes);
// Gives back a block from secure_alloc; `bytes` is the size it was asked with. Null is ignored.
ZPH_PLATFORM_API void secure_free(void* block, size_t bytes);

// Test seam: called with each block as its owner gives it back, before the pool's own wipe,
// so a test can see what the owner left in it. Null (the default) calls nothing.
using SecureFreeHook = void (*)(const void* block, size_t bytes);
ZPH_PLATFORM_API void set_secure_free_hook(SecureFreeHook hook);

}  // namespace zph::platform
