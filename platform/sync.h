// Threads, mutexes, auto-reset events, sleeping and the millisecond tick counter. This is the
// only place that knows the operating system's primitives (pthreads here; Win32 in a port).
#pragma once
#include <stddef.h>
#include <stdint.h>

struct SA_Thread;
struct SA_Mutex;
struct SA_Event;

typedef int (*SA_ThreadFunc)(void *arg);

// Starts fn(arg) on a new thread with the given stack size (0 takes the system default).
// NULL when the thread cannot be started.
SA_Thread *SA_ThreadCreate(SA_ThreadFunc fn, void *arg, size_t stack_size);
// Waits without limit for the thread to end and returns fn's result. The handle stays valid
// until SA_ThreadRelease.
int SA_ThreadWaitUntilTerminate(SA_Thread *thread);
void SA_ThreadRelease(SA_Thread *thread);

// A plain non-recursive lock: the holder must not take it again. NULL from create when the
// system has no resources left. Destroy only an unlocked mutex.
SA_Mutex *SA_MutexCreate(void);
void SA_MutexLock(SA_Mutex *m);
void SA_MutexUnlock(SA_Mutex *m);
void SA_MutexDestroy(SA_Mutex *m);

// Auto-reset event: a signal releases one waiter (or the next one to wait) and resets itself.
// NULL from create when the system has no resources left; destroy it once nobody waits.
SA_Event *SA_EventCreate(void);
void SA_EventSignal(SA_Event *e);
// Returns SA_WAIT_SIGNALED or SA_WAIT_TIMEOUT. ms = SA_INFINITE waits without limit.
int SA_EventWait(SA_Event *e, uint32_t ms);
void SA_EventDestroy(SA_Event *e);

enum { SA_WAIT_SIGNALED = 0, SA_WAIT_TIMEOUT = 1 };
#define SA_INFINITE 0xFFFFFFFFu

// Milliseconds since an arbitrary start; wraps at 2^32, so take differences as uint32_t.
uint32_t SA_GetTickCount(void);
// Shifts the tick counter by offset, so tests can make it wrap while they watch.
void SA_TickCountShiftForTest(uint32_t offset);
// Suspends the calling thread for at least ms milliseconds.
void SA_Sleep(uint32_t ms);

// The calling process's id. It differs in the child of a fork, which is how process-wide state
// copied into a child (the random generator) notices it; where there is no fork it never changes.
uint32_t SA_ProcessId(void);
