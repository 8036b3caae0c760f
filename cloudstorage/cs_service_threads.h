// Starting and stopping the threads of a running service.
#pragma once

struct cs_service;

// Creates the service threads in their order (packer, upload, report, callback). LUCS_OK, or
// LUCS_E_INTERNAL after ending the ones already created (the service stays startable).
int cs_service_start_threads(cs_service *svc);
// Sets quit, wakes every wait and joins the threads: the packer first (then packer_exited is
// signalled for an upload worker waiting on a stream), then upload, report and callback. The
// callback thread delivers what is queued before it ends.
void cs_service_stop_threads(cs_service *svc);
