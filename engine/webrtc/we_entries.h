// Helpers shared by the entry-point files: running a call on the loop and the engine's state.
#pragma once
#include <functional>

#include "engine/include/webrtc_engine.h"

// true between webrtc_init and webrtc_uninit.
bool engine_running(void);
// Runs fn on the loop and returns its result; fallback (with an error log naming entry) when
// the engine is not running.
int engine_call(const char *entry, int fallback, const std::function<int()> &fn);
