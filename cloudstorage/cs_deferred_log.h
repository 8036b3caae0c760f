// Log lines of code that runs under a service lock. The log may end in the application's
// callback, which must never run under a library lock: such lines are formatted at once and kept
// per thread, and the thread emits them as soon as it releases the lock (svc_unlock).
#pragma once
#include "platform/format_check.h"

// Formats a cs_log line for later; at most 64 lines wait per thread (more are counted and
// reported as dropped when the lines go out).
void cs_log_deferred(int level, const char *fmt, ...) LU_FORMAT_PRINTF(2, 3);
// Emits the lines this thread deferred, in order. Call with no library lock held.
void cs_log_flush_deferred(void);
