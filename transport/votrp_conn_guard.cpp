// The connection record's life: allocation, the guard every engine callback passes, and the
// release that waits for callbacks still running on other threads.
#include <new>

#include "platform/alloc.h"
#include "transport/votrp_impl.h"

namespace {

// Connections whose callbacks run on this thread, innermost last. Destruction from inside a
// callback must not wait for that callback, and must leave the record alive until it returns.
constexpr int kMaxNesting = 16;
thread_local votrp_connection *t_frames[kMaxNesting];
thread_local int t_depth;
thread_local int t_overflow;

int frames_of(const votrp_connection *c) {
  int n = 0;
  for (int i = 0; i < t_depth; i++)
    if (t_frames[i] == c) n++;
  return n;
}

}  // namespace

votrp_connection *conn_alloc(void) {
  void *mem = My_calloc(1, sizeof(votrp_connection));
  if (!mem) return nullptr;
  auto *c = new (mem) votrp_connection();
  c->guard = SA_MutexCreate();
  c->callbacks_done = SA_EventCreate();
  if (!c->guard || !c->callbacks_done) {
    conn_free_record(c);
    return nullptr;
  }
  return c;
}

void conn_free_record(votrp_connection *c) {
  if (c->guard) SA_MutexDestroy(c->guard);
  if (c->callbacks_done) SA_EventDestroy(c->callbacks_done);
  c->~votrp_connection();
  My_free(c);
}

bool conn_cb_enter(votrp_connection *c) {
  if (!c) return false;
  SA_MutexLock(c->guard);
  bool ok = !c->closing;
  if (ok) c->cb_inflight++;
  SA_MutexUnlock(c->guard);
  if (!ok) return false;
  if (t_depth < kMaxNesting) {
    t_frames[t_depth++] = c;
  } else {
    t_overflow++;
  }
  return true;
}

void conn_cb_exit(votrp_connection *c) {
  if (t_overflow > 0) {
    t_overflow--;
  } else if (t_depth > 0) {
    t_depth--;
  }
  SA_MutexLock(c->guard);
  c->cb_inflight--;
  bool free_now = c->cb_inflight == 0 && c->free_pending;
  // Signalled under the guard: the destroyer re-checks under it before it goes on, so the
  // event cannot be freed while this thread still uses it.
  if (c->closing && c->cb_inflight <= c->closer_frames) SA_EventSignal(c->callbacks_done);
  SA_MutexUnlock(c->guard);
  if (free_now) conn_free_record(c);
}

void conn_begin_closing(votrp_connection *c) {
  const int own = frames_of(c);
  SA_MutexLock(c->guard);
  c->closing = 1;
  c->closer_frames = own;
  SA_MutexUnlock(c->guard);
  for (;;) {
    SA_MutexLock(c->guard);
    bool others = c->cb_inflight > own;
    SA_MutexUnlock(c->guard);
    if (!others) return;
    // Auto-reset: a signal left over from an earlier exit only costs one more check.
    SA_EventWait(c->callbacks_done, SA_INFINITE);
  }
}

void conn_release(votrp_connection *c) {
  SA_MutexLock(c->guard);
  bool busy = c->cb_inflight > 0;
  if (busy) c->free_pending = 1;
  SA_MutexUnlock(c->guard);
  if (!busy) conn_free_record(c);
}
