// The engine's one thread: a loop over the platform's socket waits that owns ICE, DTLS, SCTP,
// signalling and every timer. Calls from SDK threads are marshalled onto it, so the engine's
// state needs no locks.
//
// One iteration: wait for sockets (or the next timer, or a wake-up); run the marshalled calls and
// the urgent callbacks; then the normal work: ready socket watches and due timers; then the
// urgent callbacks queued meanwhile; and the idle callbacks only when no normal work was ready.
#pragma once
#include <stdint.h>

#include <functional>

#include "platform/net_basic.h"

// Starts the loop thread; false when it could not be started. Not reentrant with loop_stop.
bool loop_start(void);
// From now on loop_call from other threads refuses (see there); calls it accepted before still
// run, ahead of anything loop_call_closing queues. The first step of stopping.
void loop_close(void);
// Runs what is still queued, then ends the thread. Must not be called from the loop thread.
void loop_stop(void);
// true on the loop thread.
bool loop_is_current(void);
// Monotonic microseconds since an arbitrary start: the clock the loop's timers run on.
int64_t loop_now_us(void);
// Runs fn on the loop thread and returns when it has run; runs it at once on the loop thread.
// false (fn not run) when the loop is not running or closed; a call refused while the loop is
// stopping returns once it has stopped, so that nothing of the engine runs after it returns.
bool loop_call(const std::function<void()> &fn);
// As loop_call once the loop is closed: the stopping thread's own last work on the loop.
bool loop_call_closing(const std::function<void()> &fn);

// The sources below are added and removed on the loop thread only; the add calls return 0 (and
// drop fn) anywhere else or while the loop is stopped. Ids are never 0, and one comes back only
// after 2^32 more sources.

// Calls fn every period_ms on the loop (fn returns false to stop); the source id, 0 on failure.
// The next call is due period_ms after the iteration that made this one.
uint32_t loop_add_timer(uint32_t period_ms, std::function<bool()> fn);
// Runs fn once from the loop as soon as it is idle; the source id, 0 on failure.
uint32_t loop_add_idle(std::function<void()> fn);
// Runs fn once from the loop's current iteration at its end, or the next one's start, before
// anything of normal priority (sockets, timers); the source id, 0 on failure.
uint32_t loop_add_urgent(std::function<void()> fn);
// Calls fn(ready) from the loop whenever sock holds one of the conditions in flags
// (SA_POLL_READ / SA_POLL_WRITE); ready holds those, plus SA_POLL_EXCEPT on an error or hang-up
// (reported whatever flags say, unless flags is 0, which pauses the watch). The socket stays the
// caller's: remove the watch before closing it. The source id, 0 on failure.
uint32_t loop_watch(SA_socket sock, int flags, std::function<void(int ready)> fn);
// Changes the conditions a watch waits for (0 pauses it); ignored for ids that are not watches.
void loop_watch_set(uint32_t watch_id, int flags);
// Removes a source added above (0 and ids already gone are ignored); on the loop thread only.
// A callback may remove its own source or any other; a removed source is never called again.
void loop_remove(uint32_t source_id);
