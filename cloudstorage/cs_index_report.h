// The report thread of a running service: sends the index entries of uploaded objects to the
// platform in batches of at most 100 and removes what the platform accepted, and runs the upload
// statistics step. Failed or partial batches are sent again after a pause that grows from 1 s to
// the flush interval; nothing is sent while the service is disarmed.
#pragma once
#include <stdint.h>

struct cs_service;
struct cs_index_entry;

constexpr int kCsReportBatch = 100;

int svc_report_main(void *arg);
// Sends the oldest batch: 1 (accepted, or discarded after a non-retryable refusal), 0 (nothing to
// send, or kept for a retry), -1 (no memory for the batch copy). Also used by Stop.
int svc_report_flush_once(cs_service *svc);
// The report body of n entries (caller frees with cJSON_free), or NULL.
char *cs_index_report_body(const cs_index_entry *entries, int n);
// One statistics step; *probe is 1 until the first report that fetched the monitoring settings.
void svc_report_upload_stats(cs_service *svc, int *probe);
