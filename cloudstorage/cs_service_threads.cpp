/*
 * Starts and stops the four threads of a service from one table, so each thread's slot, body and
 * stack size stand together. Stopping sets quit, wakes the waits and then joins; a failed start
 * ends the threads already made in much the same way.
 */
#include "cloudstorage/cs_service_threads.h"

#include "cloudstorage/cs_index_report.h"
#include "cloudstorage/cs_module.h"
#include "cloudstorage/cs_packer_thread.h"
#include "cloudstorage/cs_ring.h"
#include "cloudstorage/cs_service.h"
#include "cloudstorage/cs_upload_worker.h"
#include "platform/sync.h"

namespace {
struct ThreadSpec {
  cs_thread_index index;
  SA_ThreadFunc body;
  size_t stack_bytes;
};

// In creation order.
const ThreadSpec kThreads[] = {
    {CS_THREAD_PACKER, svc_packer_main, 32 * 1024},
    {CS_THREAD_UPLOAD, svc_upload_main, 64 * 1024},
    {CS_THREAD_REPORT, svc_report_main, 64 * 1024},
    {CS_THREAD_CALLBACK, svc_callback_main, 16 * 1024},
};

// quit must be stored first, so that a woken thread finds it set.
void wake_all(cs_service *svc) {
  cs_ring_wake(svc->ring);
  SA_EventSignal(svc->room_wake);
  SA_EventSignal(svc->upload_wake);
  SA_EventSignal(svc->report_wake);
  SA_EventSignal(svc->callback_wake);
}

void join(cs_service *svc, cs_thread_index index) {
  SA_Thread *t = svc->threads[index];
  // An empty slot is skipped, so a partly failed start can join the whole table and a second stop
  // finds nothing to join.
  if (!t) return;
  SA_ThreadWaitUntilTerminate(t);
  SA_ThreadRelease(t);
  svc->threads[index] = nullptr;
}
}  // namespace

int cs_service_start_threads(cs_service *svc) {
  svc->quit.store(0);
  for (const ThreadSpec &spec : kThreads) {
    svc->threads[spec.index] = SA_ThreadCreate(spec.body, svc, spec.stack_bytes);
    if (svc->threads[spec.index]) continue;
    svc->quit.store(1);
    wake_all(svc);
    for (const ThreadSpec &other : kThreads) join(svc, other.index);
    svc->quit.store(0);
    cs_log(4, "Service %d start failed: thread create error", svc->id);
    return LUCS_E_INTERNAL;
  }
  return LUCS_OK;
}

void cs_service_stop_threads(cs_service *svc) {
  svc->quit.store(1);
  wake_all(svc);
  join(svc, CS_THREAD_PACKER);
  SA_EventSignal(svc->packer_exited);
  join(svc, CS_THREAD_UPLOAD);
  join(svc, CS_THREAD_REPORT);
  // Joined last, so events the other threads push while ending are still delivered.
  join(svc, CS_THREAD_CALLBACK);
}
