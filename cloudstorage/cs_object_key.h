// Object keys of uploaded segments: the credentials' object prefix followed by the slice's UTC
// start time as "HH-MM-SS-5.data". A prefix ending in an eight-digit date directory
// ("…/YYYYMMDD/") gets the slice's own UTC date in its place, so each day's objects share one
// directory whatever day the credentials were issued.
#pragma once
#include <stdint.h>

struct cs_credentials;

constexpr int kCsObjectKeySize = 256;  // 255 characters and the terminator
constexpr int kCsObjectKeyNameLen = 15;  // "HH-MM-SS-5.data"
// The longest object prefix that leaves room for the whole key.
constexpr int kCsObjectPrefixMax = kCsObjectKeySize - 1 - kCsObjectKeyNameLen;

// Fills out (kCsObjectKeySize bytes) with the key of the slice starting at start_ms (Unix epoch
// milliseconds, UTC). A NULL prefix counts as empty. 0, or -1 (out empty) for a NULL out, a
// start whose date has no four-digit year, or a prefix longer than kCsObjectPrefixMax: a cut key
// would give slices 5 s apart the same name, the later upload overwriting the earlier.
int cs_object_key_build(const char *prefix, uint64_t start_ms, char *out);

// The key of a slice under the credentials' object prefix; -1 also for NULL credentials.
int svc_build_object_path(const cs_credentials *creds, uint64_t start_ms, char *out);
