// The callback event queue of a service and the thread that delivers it: every application
// callback of a service runs here, one at a time, in order, with no library lock held.
#include <string.h>

#include "cloudstorage/cs_module.h"
#include "cloudstorage/cs_service.h"
#include "platform/alloc.h"
#include "platform/sync.h"

namespace {
constexpr uint32_t kCallbackIdleWaitMs = 500;

// Unlinks the oldest event and hands its ownership to the caller. The lock is released before the
// event is delivered, so a callback may itself cause a push without deadlock.
cs_event *take_head(cs_service *svc) {
  SA_MutexLock(svc->event_lock);
  cs_event *ev = svc->ev_head;
  if (ev) {
    svc->ev_head = ev->next;
    // Without this reset the next push would link onto an event already freed.
    if (!svc->ev_head) svc->ev_tail = nullptr;
    if (ev->kind == CS_EVENT_PROGRESS) --svc->progress_backlog;
  }
  SA_MutexUnlock(svc->event_lock);
  return ev;
}

void deliver(const cs_service *svc, const cs_event *ev) {
  switch (ev->kind) {
    case CS_EVENT_PROGRESS:
      if (ev->on_progress) ev->on_progress(svc->id, &ev->progress, ev->error, ev->user_data);
      break;
    case CS_EVENT_RESULT:
      if (ev->on_result) ev->on_result(svc->id, &ev->result, ev->user_data);
      break;
    // Both token kinds land here: cs_service_push_token_event has already picked the callback for
    // the kind.
    default:
      if (ev->on_token) ev->on_token(svc->id, ev->expires_at_ms, ev->user_data);
      break;
  }
}
}  // namespace

cs_event *cs_event_new(int kind) {
  // Zeroed memory leaves unset callbacks null, which deliver skips.
  cs_event *ev = static_cast<cs_event *>(Mx_calloc(1, sizeof(cs_event)));
  if (!ev) {
    cs_log_deferred(4, "OOM: callback event dropped");  // producers hold svc_lock
    return nullptr;
  }
  ev->kind = kind;
  return ev;
}

// Takes ownership of ev, also when it drops it. Null is accepted, so the result of cs_event_new
// can be passed unchecked.
void cs_service_push_event(cs_service *svc, cs_event *ev) {
  if (!ev) return;
  ev->next = nullptr;
  SA_MutexLock(svc->event_lock);
  // Only progress events are dropped at the limit; results and token events are queued however
  // long the queue is.
  if (ev->kind == CS_EVENT_PROGRESS && svc->progress_backlog >= kCsProgressBacklog) {
    SA_MutexUnlock(svc->event_lock);
    cs_log_deferred(4, "progress callback backlog full, event dropped (service %d)", svc->id);
    Mx_free(ev);
    return;
  }
  if (svc->ev_tail) {
    svc->ev_tail->next = ev;
  } else {
    svc->ev_head = ev;
  }
  svc->ev_tail = ev;
  if (ev->kind == CS_EVENT_PROGRESS) ++svc->progress_backlog;
  SA_MutexUnlock(svc->event_lock);
  SA_EventSignal(svc->callback_wake);
}

void svc_unlock(cs_service *svc) {
  // The log lines deferred under svc_lock are written only once it is free.
  SA_MutexUnlock(svc->svc_lock);
  cs_log_flush_deferred();
}

void cs_service_push_token_event(cs_service *svc, int kind, uint64_t expires_at_ms) {
  cs_event *ev = cs_event_new(kind);
  if (!ev) return;
  ev->on_token = kind == CS_EVENT_TOKEN_EXPIRING ? svc->cfg.on_token_expiring : svc->cfg.on_token_invalid;
  ev->user_data = svc->cfg.token_user_data;
  ev->expires_at_ms = expires_at_ms;
  cs_service_push_event(svc, ev);
}

// Frees queued events without calling their callbacks. The list is detached under the lock and
// freed outside it.
void cs_service_drop_events(cs_service *svc) {
  SA_MutexLock(svc->event_lock);
  cs_event *ev = svc->ev_head;
  svc->ev_head = svc->ev_tail = nullptr;
  svc->progress_backlog = 0;
  SA_MutexUnlock(svc->event_lock);
  while (ev) {
    cs_event *next = ev->next;
    Mx_free(ev);
    ev = next;
  }
}

int svc_callback_main(void *arg) {
  cs_service *svc = static_cast<cs_service *>(arg);
  // Lets cs_service_current_thread tell that a call comes from inside one of this service's
  // callbacks.
  cs_service_set_current_thread(svc);
  for (;;) {
    cs_event *ev = take_head(svc);
    if (!ev) {
      // The queue is drained before the thread ends on quit.
      if (svc->quit.load()) break;
      SA_EventWait(svc->callback_wake, kCallbackIdleWaitMs);
      continue;
    }
    deliver(svc, ev);
    Mx_free(ev);
  }
  cs_service_set_current_thread(nullptr);
  return 0;
}
