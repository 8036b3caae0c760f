// Object keys of uploaded segments: the credentials' object prefix followed by the slice's UTC
// start time as "HH-MM-SS-5.data". A prefix ending in an eight-digit date directory
// ("…/YYYYMMDD/") gets the slice's own UTC date in its place, so each day's objects share one
// directory whatever day the credentials were issued.
#pragma once
#include <stdint.h>

struct cs_credentials;

constexpr int kCsObjectKeySize = 256;  // 255 characters and the terminator

// Fills out (kCsObjectKeySize bytes) with the key of the slice starting at start_ms (Unix epoch
// milliseconds, UTC). A NULL prefix counts as empty; a longer result is cut to 255 characters.
// 0, or -1 for a NULL out or a start whose date has no four-digit year.
int cs_object_key_build(const char *prefix, uint64_t start_ms, char *out);

// The key of a slice under the credentials' object prefix; -1 also for NULL credentials.
int svc_build_object_path(const cs_credentials *creds, uint64_t start_ms, char *out);
