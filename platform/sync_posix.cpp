/*
 * Builds threads, locks, auto-reset events and a tick counter on pthreads and the monotonic clock.
 * Each create call returns a heap object that the caller gives back through the matching release
 * or destroy call, or null after undoing its partial work. A thread must be waited for before its
 * handle is released, because it writes its exit code into that handle.
 */
#include "platform/sync.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

struct SA_Thread {
  pthread_t id;
  SA_ThreadFunc fn;
  void *arg;
  int exit_code;
};

struct SA_Mutex {
  pthread_mutex_t m;  // order and guarded data are the owner's (stated where each lock is kept)
};

// An auto-reset event is a flag guarded by a mutex; the condition variable runs on the
// monotonic clock so that wall-clock changes do not stretch or cut time-outs.
struct SA_Event {
  pthread_mutex_t m;  // leaf, held only inside the event calls: signaled
  pthread_cond_t cond;
  bool signaled;
};

namespace {
std::atomic<uint32_t> g_tick_shift{0};

void *thread_trampoline(void *p) {
  SA_Thread *t = static_cast<SA_Thread *>(p);
  t->exit_code = t->fn(t->arg);
  return nullptr;
}

timespec deadline_after(uint32_t ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    // pthread_cond_timedwait rejects a tv_nsec of a full second or more. With 700000000 ns on the
    // clock, 1500 ms gives 1200000000, carried to one more second and 200000000. Both parts are
    // below a second, so one carry is enough.
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}
}  // namespace

SA_Thread *SA_ThreadCreate(SA_ThreadFunc fn, void *arg, size_t stack_size) {
  SA_Thread *t = static_cast<SA_Thread *>(calloc(1, sizeof(SA_Thread)));
  if (!t) return nullptr;
  t->fn = fn;
  t->arg = arg;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Stacks smaller than the system minimum are refused by pthreads; round them up.
  if (stack_size > 0) {
    const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
    if (stack_size < minimum) stack_size = minimum;
    pthread_attr_setstacksize(&attr, stack_size);
  }
  // fn and arg are already set, since the new thread may run before this call returns.
  int rc = pthread_create(&t->id, &attr, thread_trampoline, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    free(t);
    return nullptr;
  }
  return t;
}

int SA_ThreadWaitUntilTerminate(SA_Thread *thread) {
  if (!thread) return -1;
  // The join also makes the thread's write of exit_code visible here. A thread can be joined only
  // once.
  pthread_join(thread->id, nullptr);
  return thread->exit_code;
}

void SA_ThreadRelease(SA_Thread *thread) { free(thread); }

SA_Mutex *SA_MutexCreate(void) {
  SA_Mutex *m = static_cast<SA_Mutex *>(malloc(sizeof(SA_Mutex)));
  if (m && pthread_mutex_init(&m->m, nullptr) != 0) {
    free(m);
    return nullptr;
  }
  return m;
}

void SA_MutexLock(SA_Mutex *m) { pthread_mutex_lock(&m->m); }
void SA_MutexUnlock(SA_Mutex *m) { pthread_mutex_unlock(&m->m); }

void SA_MutexDestroy(SA_Mutex *m) {
  if (!m) return;
  pthread_mutex_destroy(&m->m);
  free(m);
}

SA_Event *SA_EventCreate(void) {
  SA_Event *e = static_cast<SA_Event *>(malloc(sizeof(SA_Event)));
  if (!e) return nullptr;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Must be the clock deadline_after reads, or the deadlines would be compared with a different
  // time.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  bool ok = pthread_mutex_init(&e->m, nullptr) == 0;
  if (ok && pthread_cond_init(&e->cond, &attr) != 0) {
    pthread_mutex_destroy(&e->m);
    ok = false;
  }
  pthread_condattr_destroy(&attr);
  if (!ok) {
    free(e);
    return nullptr;
  }
  e->signaled = false;
  return e;
}

void SA_EventSignal(SA_Event *e) {
  pthread_mutex_lock(&e->m);
  // Set under the mutex, so a waiter cannot miss it between testing the flag and going to sleep.
  // Several signals before a wait count as one.
  e->signaled = true;
  pthread_cond_signal(&e->cond);
  pthread_mutex_unlock(&e->m);
}

int SA_EventWait(SA_Event *e, uint32_t ms) {
  pthread_mutex_lock(&e->m);
  if (ms == SA_INFINITE) {
    while (!e->signaled) pthread_cond_wait(&e->cond, &e->m);
  } else {
    // The deadline is absolute, so a spurious wake-up does not restart the time-out.
    timespec deadline = deadline_after(ms);
    while (!e->signaled) {
      if (pthread_cond_timedwait(&e->cond, &e->m, &deadline) == ETIMEDOUT) break;
    }
  }
  // The flag decides, not the wait's return code, so a signal that arrives just as time runs out
  // still counts. Clearing it under the same lock lets one waiter take it.
  int result = e->signaled ? SA_WAIT_SIGNALED : SA_WAIT_TIMEOUT;
  e->signaled = false;
  pthread_mutex_unlock(&e->m);
  return result;
}

void SA_EventDestroy(SA_Event *e) {
  if (!e) return;
  pthread_cond_destroy(&e->cond);
  pthread_mutex_destroy(&e->m);
  free(e);
}

uint32_t SA_GetTickCount(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // The sum wraps at 2^32 like the counter itself, so differences stay right with any shift.
  return static_cast<uint32_t>(ms) + g_tick_shift.load(std::memory_order_relaxed);
}

void SA_TickCountShiftForTest(uint32_t offset) { g_tick_shift.store(offset, std::memory_order_relaxed); }

void SA_Sleep(uint32_t ms) {
  timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // When a signal interrupts it, nanosleep stores the remaining time in ts, so the loop sleeps
  // only the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

uint32_t SA_ProcessId(void) { return static_cast<uint32_t>(getpid()); }
