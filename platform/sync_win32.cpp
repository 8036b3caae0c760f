// Win32 half of threads, locks, auto-reset events, sleeping and the tick counter.
#include <stdlib.h>
#include <windows.h>

#include <atomic>

#include "platform/sync.h"

struct SA_Thread {
  HANDLE handle;
  SA_ThreadFunc fn;
  void *arg;
  int exit_code;
};

// A slim reader/writer lock taken only exclusively: a plain non-recursive lock, like the
// pthread mutex of the POSIX half, with nothing to release on destroy.
struct SA_Mutex {
  SRWLOCK lock;  // order and guarded data are the owner's (stated where each lock is kept)
};

// The kernel's own auto-reset event: a signal releases one waiter and resets itself.
struct SA_Event {
  HANDLE handle;
};

namespace {
std::atomic<uint32_t> g_tick_shift{0};

DWORD WINAPI thread_trampoline(LPVOID p) {
  SA_Thread *t = static_cast<SA_Thread *>(p);
  t->exit_code = t->fn(t->arg);
  return 0;
}
}  // namespace

SA_Thread *SA_ThreadCreate(SA_ThreadFunc fn, void *arg, size_t stack_size) {
  SA_Thread *t = static_cast<SA_Thread *>(calloc(1, sizeof(SA_Thread)));
  if (!t) return nullptr;
  t->fn = fn;
  t->arg = arg;
  // The size is the stack's reservation, as on POSIX; 0 takes the executable's default.
  t->handle = CreateThread(nullptr, stack_size, thread_trampoline, t,
                           stack_size > 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
  if (!t->handle) {
    free(t);
    return nullptr;
  }
  return t;
}

int SA_ThreadWaitUntilTerminate(SA_Thread *thread) {
  if (!thread) return -1;
  WaitForSingleObject(thread->handle, INFINITE);
  return thread->exit_code;
}

void SA_ThreadRelease(SA_Thread *thread) {
  if (!thread) return;
  CloseHandle(thread->handle);
  free(thread);
}

SA_Mutex *SA_MutexCreate(void) {
  SA_Mutex *m = static_cast<SA_Mutex *>(malloc(sizeof(SA_Mutex)));
  if (m) InitializeSRWLock(&m->lock);
  return m;
}

void SA_MutexLock(SA_Mutex *m) { AcquireSRWLockExclusive(&m->lock); }
void SA_MutexUnlock(SA_Mutex *m) { ReleaseSRWLockExclusive(&m->lock); }

void SA_MutexDestroy(SA_Mutex *m) {
  if (m) free(m);
}

SA_Event *SA_EventCreate(void) {
  SA_Event *e = static_cast<SA_Event *>(malloc(sizeof(SA_Event)));
  if (!e) return nullptr;
  e->handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!e->handle) {
    free(e);
    return nullptr;
  }
  return e;
}

void SA_EventSignal(SA_Event *e) { SetEvent(e->handle); }

int SA_EventWait(SA_Event *e, uint32_t ms) {
  static_assert(SA_INFINITE == INFINITE, "the unlimited wait is the system's own value");
  return WaitForSingleObject(e->handle, ms) == WAIT_OBJECT_0 ? SA_WAIT_SIGNALED : SA_WAIT_TIMEOUT;
}

void SA_EventDestroy(SA_Event *e) {
  if (!e) return;
  CloseHandle(e->handle);
  free(e);
}

namespace {
// Milliseconds of the performance counter. GetTickCount moves in steps of the timer interrupt
// (10 to 16 ms), so a 50 ms sleep could measure as 47 ms and a deadline could end early; the
// performance counter is monotonic and exact to the millisecond. Its 32-bit wrap stays.
uint64_t precise_ms() {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);  // never fails on Windows XP and later
    return f.QuadPart;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const uint64_t counts = static_cast<uint64_t>(now.QuadPart);
  const uint64_t per_second = static_cast<uint64_t>(frequency);
  return counts / per_second * 1000u + counts % per_second * 1000u / per_second;
}
}  // namespace

uint32_t SA_GetTickCount(void) {
  return static_cast<uint32_t>(precise_ms()) + g_tick_shift.load(std::memory_order_relaxed);
}

void SA_TickCountShiftForTest(uint32_t offset) { g_tick_shift.store(offset, std::memory_order_relaxed); }

// Sleep may return up to one timer step early; the rest is slept again so the thread is
// suspended for at least ms, as measured by the tick counter.
void SA_Sleep(uint32_t ms) {
  const uint64_t start = precise_ms();
  Sleep(ms);
  for (uint64_t slept = precise_ms() - start; slept < ms; slept = precise_ms() - start) {
    Sleep(static_cast<DWORD>(ms - slept));
  }
}

uint32_t SA_ProcessId(void) { return static_cast<uint32_t>(GetCurrentProcessId()); }
