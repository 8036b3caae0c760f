// The packer thread of a running service: expires, activates and finishes upload requests and
// feeds the ring's frames through the packer into the upload queue while requests are active.
#pragma once

struct cs_service;

int svc_packer_main(void *arg);
// One pass of the thread's loop (svc_lock is taken inside). Returns how long the thread may wait
// for new frames before the next pass, in milliseconds (it also waits less when woken).
int svc_packer_pass(cs_service *svc);
// Closes the open slice (streaming: handed on; buffered: discarded) and re-initialises the packer
// with the floor at the end of the last slice handed on. svc_lock held.
void svc_packer_reset(cs_service *svc);
