// Handing finished and streaming slices from the packer to the upload queue, assigning each to
// the requests whose range it overlaps (coverage mask) and reporting what a full queue drops.
// Called on the packer thread with svc_lock held.
#pragma once
#include <stdint.h>

struct cs_service;
struct cs_slice;
struct cs_stream_buf;

// Buffered slice: queued for the requests it covers (the queue takes its bytes), or freed when it
// covers none. Raises svc->timeline_ms to the slice's end.
void svc_enqueue_slice(cs_service *svc, cs_slice *slice);
// Queues a stream buffer for [start, end) and marks it enqueued.
void svc_enqueue_stream(cs_service *svc, cs_stream_buf *buf, uint64_t start, uint64_t end);
// Queues the open streaming slice as soon as an active or pending request wants its range, so its
// upload starts while it is being written.
void svc_stream_maybe_enqueue_open(cs_service *svc);
// A closed slice of either mode: buffered ones go to svc_enqueue_slice; a stream gets its final
// mask (or its failure reported when its upload already died).
void svc_dispatch_slice(cs_service *svc, cs_slice *slice);
