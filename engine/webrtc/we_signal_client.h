// The signalling client's process-wide state: started and stopped with webrtc_signal_init and
// webrtc_signal_uninit, the request ids shared by every socket, and the rtc thread handles.
#pragma once
#include <stdint.h>

#include "engine/include/webrtc_engine.h"

// Starts the client on the loop (its HTTP session); false when it cannot. Idempotent.
bool signal_client_start(void);
// Frees every listener, session and socket without callbacks, then the HTTP session.
void signal_client_stop(void);
// The next request id (loop thread only).
uint64_t signal_next_request_id(void);

// Rtc thread handles: the engine's own, or one made by webrtc_create_rtc_thread. Any thread.
webrtc_rtc_thread *signal_internal_thread(void);
webrtc_rtc_thread *signal_thread_create(const char *name);
// false when thread is not a handle made by signal_thread_create (nothing freed).
bool signal_thread_destroy(webrtc_rtc_thread *thread);
// NULL, the engine's own, or a live created handle.
bool signal_thread_is_usable(const webrtc_rtc_thread *thread);
