// The engine loader: finds the WebRTC engine library, resolves its 91 entry points into one table
// and keeps it loaded until votrp_loader_cleanup. Optional entries may be missing; callers test
// a slot before calling it.
#pragma once
#include "engine/include/webrtc_engine.h"

// One function-pointer slot per engine entry point, in the interface's order.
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
// 0; frees the library (when one is held), clears the loaded flag and empties every slot.
int votrp_loader_cleanup(void);
// 1 only after every required entry was resolved, until votrp_loader_cleanup.
int votrp_loader_is_loaded(void);
// The last failure ("Failed to load library: ...") or "Loaded: <file>"; a static text the next
// votrp_loader_init may change.
const char *votrp_loader_get_error(void);
// The table while loaded, NULL otherwise; owned by the loader.
const webrtc_funcs *votrp_loader_get_functions(void);
