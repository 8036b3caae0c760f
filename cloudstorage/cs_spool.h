// The offline spool: segment objects that could not reach the object store, kept whole in a
// directory the application names until the store answers again. Each file holds the object
// exactly as it is to be stored (already encrypted) behind a small header with what its upload
// and its index entry need. Files survive the process; a service for the same device takes them
// up again. Only the service's upload worker uses an open spool (create and destroy aside), so
// the spool has no lock of its own.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct cs_spool;

// What a spooled object carries besides its bytes.
struct cs_spool_meta {
  uint64_t start_ms, end_ms;  // the slice's nominal range
  uint64_t media_ms;          // media duration, for the upload statistics
  char path[256];             // object key as named for the upload that failed
  char oss_id[128];           // storage identifier of the credentials the object was made under
  int32_t retention_days;     // and their retention
  char enc_key_b64[48];       // the encryption key as the platform issued it (base64), "" when plain
  char sha256[65];            // lower-case hex SHA-256 of the object
};

// What a put had to give up: files dropped at the cap, or the object itself.
struct cs_spool_loss {
  int dropped;                // spooled objects removed to make room
  uint64_t dropped_media_ms;  // their media duration together
};

enum { CS_SPOOL_OK = 0, CS_SPOOL_NO_SPACE = -2, CS_SPOOL_ERROR = -1, CS_SPOOL_TOO_LARGE = -3 };

// A spool in dir for device_id holding at most max_bytes of files (header included). Creates
// the directory owner-only when missing, removes this device's temporaries and its files that
// fail their checks (a torn or foreign file), each with a log line, and lists the rest. A
// directory that cannot be used now is logged and tried again at each put. NULL only when
// memory runs out. service_id only names the service in log lines.
cs_spool *cs_spool_open(const char *dir, uint64_t max_bytes, const char *device_id, int service_id);
// Forgets the in-memory list; the files stay.
void cs_spool_close(cs_spool *s);

// Stores one object (data[0..size)) with meta, oldest spooled files removed first while the cap
// would be passed (each with a log line, counted in *loss). CS_SPOOL_OK; CS_SPOOL_TOO_LARGE when
// the object alone exceeds the cap; CS_SPOOL_NO_SPACE when the disk is full; CS_SPOOL_ERROR for
// any other failure. Every failure is logged; nothing is kept for a failed put.
int cs_spool_put(cs_spool *s, const cs_spool_meta *meta, const uint8_t *data, uint64_t size, cs_spool_loss *loss);
// The oldest spooled object: 0 with *meta and the object bytes (*data, the caller frees it with
// Mx_free), 1 when the spool is empty. A file that no longer reads back whole is removed with a
// log line, counted in *loss, and the next one is tried.
int cs_spool_take_oldest(cs_spool *s, cs_spool_meta *meta, uint8_t **data, uint64_t *size, cs_spool_loss *loss);
// Removes the oldest spooled file, the one take_oldest handed out, once it is stored: 0 or -1.
int cs_spool_remove_oldest(cs_spool *s);
// Drops the oldest spooled file as a loss (the store refuses it for good), with a log line.
void cs_spool_drop_oldest(cs_spool *s, const char *why, cs_spool_loss *loss);
// Spooled objects and their bytes on disk (0 for NULL).
int cs_spool_count(const cs_spool *s);
uint64_t cs_spool_bytes(const cs_spool *s);
