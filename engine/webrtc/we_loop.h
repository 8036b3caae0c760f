// The engine's one thread: a GLib main loop that owns libnice, DTLS, SCTP and every timer.
// Calls from SDK threads are marshalled onto it, so the engine's state needs no locks.
#pragma once
#include <glib.h>

#include <functional>

// Starts the loop thread; false when it could not be started. Not reentrant with loop_stop.
bool loop_start(void);
// From now on loop_call from other threads refuses (see there); calls it accepted before still
// run, ahead of anything loop_call_closing queues. The first step of stopping.
void loop_close(void);
// Runs what is still queued, then ends the thread. Must not be called from the loop thread.
void loop_stop(void);
// The loop's context, for the sources and agents that run on it; NULL while stopped.
GMainContext *loop_context(void);
// true on the loop thread.
bool loop_is_current(void);
// Runs fn on the loop thread and returns when it has run; runs it at once on the loop thread.
// false (fn not run) when the loop is not running or closed; a call refused while the loop is
// stopping returns once it has stopped, so that nothing of the engine runs after it returns.
bool loop_call(const std::function<void()> &fn);
// As loop_call once the loop is closed: the stopping thread's own last work on the loop.
bool loop_call_closing(const std::function<void()> &fn);
// Calls fn every period_ms on the loop (fn returns false to stop); the source id, 0 on failure.
guint loop_add_timer(guint period_ms, std::function<bool()> fn);
// Runs fn once from the loop as soon as it is idle; the source id, 0 on failure.
guint loop_add_idle(std::function<void()> fn);
// Runs fn once from the loop's next iteration, before anything of normal priority (sockets,
// timers); the source id, 0 on failure.
guint loop_add_urgent(std::function<void()> fn);
// Removes a source added above (0 is ignored); on the loop thread only.
void loop_remove(guint source_id);
