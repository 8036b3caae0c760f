// Request signature "ZORudO3" of the cloud-storage platform API and the small formatting helpers
// around it. Pure functions apart from reading the clock and one scratch allocation.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct cs_platform_ctx;

#define CS_SIGN_CANONICAL_MAX 2047  // characters of the canonical string, terminator excluded

// Signs one platform request. The canonical string is the eight lines method, path, query,
// ctx->device_id, date, nonce, hex SHA-256 of the token text and hex SHA-256 of the body, joined
// by "\n"; the signature is hex HMAC-SHA256 of it keyed with key (a text).
// token NULL counts as "", body NULL as zero bytes. out receives 64 hex digits and a NUL.
// 0; -1 for a missing argument or no memory; -2 when the canonical string exceeds 2047 characters.
int cs_sign_v3(const char *method, const char *path, const char *query, const cs_platform_ctx *ctx,
               const char *date, const char *nonce, const char *token, const void *body,
               size_t body_len, const char *key, char out[65]);
// "ZORudO3 <device_id>.<signature>" into buf (size bytes). buf, or NULL for a NULL argument,
// size 0 or a value that does not fit whole (buf then holds a terminated prefix).
char *cs_sign_header(const cs_platform_ctx *ctx, const char *signature, char *buf, size_t size);
// "Bearer <token>" into buf (size bytes); results as cs_sign_header.
char *cs_bearer_header(const char *token, char *buf, size_t size);
// "YYYYMMDDTHHMMSSZ" (UTC) of *seconds, or of now when seconds is NULL. buf holds >= 17 bytes.
char *cs_format_vo_date(const int64_t *seconds, char *buf);
// Lowercase hex SHA-256 of the bytes, NUL at position 64. Returns buf.
char *cs_sha256_hex(const void *data, size_t len, char buf[65]);
