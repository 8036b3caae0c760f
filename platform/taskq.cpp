#include "platform/taskq.h"

#include <stdint.h>
#include <string.h>

#include <atomic>

#include "platform/alloc.h"
#include "platform/logfile.h"
#include "platform/sync.h"
#include "platform/text_builder.h"

namespace {
constexpr int32_t kWaitForever = 0x7FFFFFFF;
constexpr char kTag[] = "luRTC";
}  // namespace

struct TaskQueueItem {
  TaskQueueItem *next;
  TaskQueueItem *prev;
  char name[TASKQ_NAME_LEN];
  TaskQueueCallback callback;
  void *arg;
  int32_t remaining;
  int32_t period;  // 0 for a one-shot task
  int32_t fresh;   // 1 until the worker first looks at the item
  // A periodic task stays on the active list while its callback runs; one dequeued meanwhile is
  // released by the worker once the run is over, never while the run still uses its argument.
  bool in_run;
  bool release_after_run;
};

struct TaskList {
  TaskQueueItem *head;
  TaskQueueItem *tail;
};

struct TaskQueue {
  std::atomic<int32_t> running;
  SA_Thread *worker;
  SA_Event *wakeup;
  SA_Mutex *lock;  // after a caller's own lock, never before it: active, free_slots, slots
  TaskList active;
  TaskList free_slots;
  TaskQueueItem slots[TASKQ_SLOTS];
};

namespace {
void list_append(TaskList *list, TaskQueueItem *item) {
  item->next = nullptr;
  item->prev = list->tail;
  if (list->tail) {
    list->tail->next = item;
  } else {
    list->head = item;
  }
  list->tail = item;
}

void list_unlink(TaskList *list, TaskQueueItem *item) {
  if (item->prev) {
    item->prev->next = item->next;
  } else {
    list->head = item->next;
  }
  if (item->next) {
    item->next->prev = item->prev;
  } else {
    list->tail = item->prev;
  }
  item->next = item->prev = nullptr;
}

TaskQueueItem *list_pop_front(TaskList *list) {
  TaskQueueItem *item = list->head;
  if (item) list_unlink(list, item);
  return item;
}

// Charges the elapsed time to every item (except those queued since the last pass) and picks
// the first one that is due. *wait receives the time until the next item falls due.
TaskQueueItem *find_due_item(TaskQueue *q, uint32_t elapsed, int32_t *wait) {
  TaskQueueItem *due = nullptr;
  *wait = kWaitForever;
  for (TaskQueueItem *it = q->active.head; it; it = it->next) {
    if (it->fresh) {
      it->fresh = 0;
    } else {
      int64_t left = static_cast<int64_t>(it->remaining) - static_cast<int64_t>(elapsed);
      it->remaining = left < INT32_MIN ? INT32_MIN : static_cast<int32_t>(left);
    }
    if (it->remaining <= 0) {
      if (!due) due = it;
    } else if (it->remaining < *wait) {
      *wait = it->remaining;
    }
  }
  return due;
}

// Runs one due item without the lock; called and returns with the lock held.
void run_due_item(TaskQueue *q, TaskQueueItem *due) {
  const bool one_shot = due->period == 0;
  if (one_shot) list_unlink(&q->active, due);
  TaskQueueCallback cb = due->callback;
  void *arg = due->arg;
  due->in_run = true;
  SA_MutexUnlock(q->lock);
  cb(arg, 0);
  SA_MutexLock(q->lock);
  due->in_run = false;
  if (due->release_after_run) {
    due->release_after_run = false;
    list_unlink(&q->active, due);
    cb(arg, 1);
    list_append(&q->free_slots, due);
  } else if (one_shot) {
    list_append(&q->free_slots, due);
  } else {
    due->remaining = due->period;
  }
}

int TaskQueueThread(void *param) {
  TaskQueue *q = static_cast<TaskQueue *>(param);
  uint32_t last = SA_GetTickCount();
  uint32_t elapsed = 0;
  while (q->running) {
    SA_MutexLock(q->lock);
    if (!q->active.head) {
      SA_MutexUnlock(q->lock);
      SA_EventWait(q->wakeup, kWaitForever);
    } else {
      int32_t wait = kWaitForever;
      TaskQueueItem *due = find_due_item(q, elapsed, &wait);
      if (due) run_due_item(q, due);
      SA_MutexUnlock(q->lock);
      if (!due) SA_EventWait(q->wakeup, static_cast<uint32_t>(wait));
    }
    uint32_t now = SA_GetTickCount();
    elapsed = now - last;
    if (elapsed != 0) last = now;
  }
  return 0;
}

void release_queue(TaskQueue *q) {
  SA_EventDestroy(q->wakeup);
  SA_MutexDestroy(q->lock);
  My_free(q);
}
}  // namespace

TaskQueue *TaskQueueCreate(int stack_size) {
  TaskQueue *q = static_cast<TaskQueue *>(My_calloc(1, sizeof(TaskQueue)));
  if (!q) return nullptr;
  for (TaskQueueItem &slot : q->slots) list_append(&q->free_slots, &slot);
  q->running = 1;
  q->wakeup = SA_EventCreate();
  q->lock = SA_MutexCreate();
  if (q->wakeup && q->lock) {
    q->worker = SA_ThreadCreate(TaskQueueThread, q, stack_size > 0 ? static_cast<size_t>(stack_size) : 0);
  }
  if (!q->worker) {
    Logf(1, kTag, "%s create thread failed\n", "TaskQueueCreate");
    release_queue(q);
    return nullptr;
  }
  return q;
}

int TaskQueueQueueItem(TaskQueue *q, TaskQueueCallback cb, void *arg, int delay_ms, const char *name) {
  if (!q || !cb) return 0;
  SA_MutexLock(q->lock);
  for (TaskQueueItem *it = q->active.head; it; it = it->next) {
    if (it->callback == cb && it->arg == arg) {
      // The log callback is the application's: copy what the line needs and log unlocked.
      char queued_name[TASKQ_NAME_LEN];
      memcpy(queued_name, it->name, sizeof queued_name);
      SA_MutexUnlock(q->lock);
      Logf(2, kTag, "%s discard duplicated (%s).\n", "queueServiceItem", queued_name);
      return 0;
    }
  }
  TaskQueueItem *slot = list_pop_front(&q->free_slots);
  if (!slot) {
    cb(arg, 1);  // the task's own release, under the lock as for a dequeue
    SA_MutexUnlock(q->lock);
    Logf(1, kTag, "%s lack of slot. release task.\n", "queueServiceItem");
    return 0;
  }
  memset(slot->name, 0, sizeof slot->name);
  copy_text(slot->name, sizeof slot->name, name);  // a label is kept as its first 15 characters
  slot->callback = cb;
  slot->arg = arg;
  if (delay_ms < 0) {
    // -INT_MIN does not exist; the longest period is INT_MAX.
    slot->period = delay_ms == INT32_MIN ? INT32_MAX : -delay_ms;
    slot->remaining = slot->period;
  } else {
    slot->remaining = delay_ms;
    slot->period = 0;
  }
  slot->fresh = 1;
  slot->in_run = false;
  slot->release_after_run = false;
  list_append(&q->active, slot);
  SA_MutexUnlock(q->lock);
  SA_EventSignal(q->wakeup);
  return 1;
}

int TaskQueueDequeueItem(TaskQueue *q, TaskQueueCallback cb, void *arg, int match_callback_only) {
  if (!q) return 0;
  SA_MutexLock(q->lock);
  TaskQueueItem *found = q->active.head;
  while (found && !(found->callback == cb && (match_callback_only || found->arg == arg) && !found->release_after_run)) {
    found = found->next;
  }
  if (!found) {
    SA_MutexUnlock(q->lock);
    return 0;
  }
  if (found->in_run) {
    found->release_after_run = true;
    SA_MutexUnlock(q->lock);
    return 1;
  }
  list_unlink(&q->active, found);
  found->callback(found->arg, 1);
  list_append(&q->free_slots, found);
  SA_MutexUnlock(q->lock);
  return 1;
}

void TaskQueueDestroy(TaskQueue *q) {
  if (!q) return;
  q->running = 0;
  SA_EventSignal(q->wakeup);
  SA_ThreadWaitUntilTerminate(q->worker);
  SA_ThreadRelease(q->worker);
  release_queue(q);
}
