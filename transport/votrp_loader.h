// The engine loader: finds the WebRTC engine library, resolves its 91 entry points into one table
// and keeps it loaded until votrp_loader_cleanup. Optional entries may be missing; callers test
// a slot before calling it.
#pragma once
#include "engine/include/webrtc_engine.h"

struct webrtc_funcs {
#define VOTRP_LOADER_SLOT(name, required) decltype(&::name) name;
  WEBRTC_ENGINE_ENTRIES(VOTRP_LOADER_SLOT)
#undef VOTRP_LOADER_SLOT
};
static_assert(sizeof(webrtc_funcs) == WEBRTC_ENGINE_ENTRY_COUNT * sizeof(void *),
              "one slot per entry point");

// 0 when loaded (also when it already was), -1 when no candidate loads or a required entry is
// missing. path may be NULL or empty; it is tried before the built-in search list.
int votrp_loader_init(const char *path);
int votrp_loader_cleanup(void);  // 0; frees the library and empties the table
int votrp_loader_is_loaded(void);
const char *votrp_loader_get_error(void);
const webrtc_funcs *votrp_loader_get_functions(void);  // NULL while not loaded
