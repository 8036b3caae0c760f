// The one clock of the cloud service threads: a 64-bit millisecond tick that keeps counting
// across the wrap of the platform's 32-bit counter, so absolute tick values (deadlines, creation
// times) can be compared directly for the life of the process.
#pragma once
#include <stdint.h>

// Milliseconds on a monotonic 64-bit scale whose low 32 bits follow SA_GetTickCount. Safe from
// any thread. It must be read at least once every 24 days (the service threads read it every
// second), else a wrap in between would be missed.
uint64_t cs_tick_now(void);

// Unix-epoch milliseconds of the wall clock (UTC).
uint64_t cs_wall_now_ms(void);
