// The upload worker's side of the offline spool: keeping an object the store could not take,
// and bringing spooled objects back once it answers, paced so that live recording goes first.
#pragma once
#include <stdint.h>

struct cs_service;
struct cs_upload_item;
struct cs_credentials;

// The worker's pacing of spooled uploads.
struct cs_spool_pacing {
  uint64_t last_tick;         // tick of the last spooled upload attempt, 0 before any
  uint64_t retry_after_tick;  // no spooled upload before this tick (the store failed one)
  int last_was_spooled;       // the worker's last upload came from the spool
};

// Keeps a buffered object (its key already built) in the service's spool with what its later
// upload and index entry need from creds. true when it is stored: the caller tells its requests
// with LUCS_E_SPOOLED and frees the bytes. false (no spool, or the write failed, logged): the
// object is lost as before. Spooled objects dropped at the cap are counted as object drops.
bool svc_spool_keep(cs_service *svc, const cs_upload_item *item, const cs_credentials *creds);
// The bytes of the object being streamed, as they were read for the store: what the spool keeps
// when the upload fails after they left the stream buffer. Grows to the object's size.
struct cs_spool_copy {
  uint8_t *data;  // owned
  uint64_t len, cap;
  int failed;     // memory ran out: this object cannot be spooled
};

// Appends n bytes to the copy (nothing once it failed).
void svc_spool_copy_append(cs_spool_copy *c, const void *bytes, uint64_t n);
// Frees the copy's bytes and resets it.
void svc_spool_copy_reset(cs_spool_copy *c);
// A streamed object the store did not take: reads the rest of item's stream buffer into copy
// until the packer closes the slice and freezes its mask, then keeps the whole object in the
// spool and tells its requests LUCS_E_SPOOLED (releasing their references), and destroys the
// buffer. true when that happened (or no request wanted the object: the buffer is destroyed);
// false without a spool, when the copy is incomplete, the service quits or the write fails, and
// the caller loses the object as before (the buffer untouched apart from bytes read).
bool svc_spool_keep_stream(cs_service *svc, cs_upload_item *item, cs_spool_copy *copy, const cs_credentials *creds);

// When the service stops: keeps a buffered object never stored (still queued, or held for a
// retry) in the spool, named with the service's credentials, for the next service of the device.
// Nothing happens without a spool, bytes or valid credentials. Takes svc_lock.
void svc_spool_keep_unsent(cs_service *svc, cs_upload_item *item);
// true when the next upload should be a spooled object: the spool holds one, the pacing allows
// it, and a live object waiting went first after the last spooled one.
bool svc_spool_due(const cs_service *svc, const cs_spool_pacing *p, int live_waiting);
// Uploads the oldest spooled object with creds. Success: its index entry as the live upload's
// would have been (key, storage id and retention of the credentials it was made under), then the
// file is removed. A store that fails it delays the spool; one that refuses it for good loses it.
void svc_spool_upload_oldest(cs_service *svc, cs_spool_pacing *p, const cs_credentials *creds);
// A live object was stored: the store answers again, so the spool need not wait any longer.
void svc_spool_store_answered(cs_spool_pacing *p);
