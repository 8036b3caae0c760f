// The upload thread of a running service: keeps platform access alive, takes objects from the
// upload queue, names and uploads them (whole, or streamed while the packer writes them),
// retries what may be retried, and records every outcome with the requests, the index ring and
// the upload statistics.
#pragma once

constexpr int kCsUploadRetryWindowMs = 15999;  // a retry only within this long of the first try
constexpr int kCsMaxAuthRefreshes = 2;         // credential refreshes one object may cause

int svc_upload_main(void *arg);
// Result code of an object-store error class.
int cs_oss_class_code(int err_class);
