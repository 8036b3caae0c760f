// The engine's log: lines go to the handler the SDK registers (webrtc_set_log_callback), never
// under an engine lock, and only at or above the severity it asked for.
#pragma once
#include <string>

#include "engine/include/webrtc_engine.h"
#include "platform/peer_text.h"

// peer_text for the engine's own strings, which may hold NUL bytes (a DCEP label).
inline PeerText peer_text(const std::string &text) { return peer_text_n(text.data(), text.size()); }

// Formats one line and hands it to the registered handler when severity is high enough.
void we_log(int severity, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Registers handler (NULL removes it) for lines of min_severity and above; 0, or -1 for a
// severity outside WEBRTC_LOG_VERBOSE..WEBRTC_LOG_ERROR. Returns only when no call of the old
// handler is running, unless the caller is that call.
int we_log_set_handler(webrtc_log_handler handler, int min_severity);
