// A delayed and periodic task runner: one worker thread and a fixed pool of 32 slots. A task
// with the same callback and argument as a pending one is refused, so callers can re-arm a timer
// without creating duplicates.
#pragma once

struct TaskQueue;

// released = 0: the task is due and runs on the worker thread, without the queue's lock.
// released = 1: the task is dropped without running (dequeued, or no slot was free); the callback
// runs on the caller's thread with the queue's lock held and must only release its argument.
typedef void (*TaskQueueCallback)(void *arg, int released);

#define TASKQ_SLOTS 32
#define TASKQ_NAME_LEN 16

// NULL when the worker thread cannot be started.
TaskQueue *TaskQueueCreate(int stack_size);
// delay_ms >= 0 runs once after that delay; delay_ms < 0 runs every -delay_ms milliseconds.
// 1 when queued; 0 when refused as a duplicate or released for lack of a slot.
int TaskQueueQueueItem(TaskQueue *q, TaskQueueCallback cb, void *arg, int delay_ms, const char *name);
// Releases the first pending task of cb (and arg, unless match_callback_only) through its
// callback with 1. 1 when one was found, else 0.
int TaskQueueDequeueItem(TaskQueue *q, TaskQueueCallback cb, void *arg, int match_callback_only);
// Stops and joins the worker; pending tasks are dropped without their callbacks. Never call it
// from a task callback.
void TaskQueueDestroy(TaskQueue *q);
