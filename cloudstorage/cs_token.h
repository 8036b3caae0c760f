// The platform bearer token's expiry: read from the token as a JWT, and when the service should
// warn that it is about to expire.
#pragma once
#include <stddef.h>
#include <stdint.h>

constexpr size_t kCsTokenMaxChars = 1023;    // longer tokens are refused, never cut
constexpr size_t kCsJwtPayloadMaxChars = 4096;
constexpr size_t kCsJwtDecodedMax = 3000;

// Expiry of token in Unix-epoch milliseconds from the "exp" member (seconds) of its JWT payload,
// or 0 (unknown) when the token is no JWT, its payload is not well-formed base64url JSON of at
// most 3000 bytes, or "exp" is missing, not a finite positive number, or past the year 9999.
uint64_t cs_token_expiry_ms(const char *token);

// 1 when the "expiring" warning is due at now_ms for a token expiring at expiry_ms with a lead of
// lead_s seconds: at once when the lead is longer than the token's whole remaining life.
// 0 when expiry_ms is unknown (0) or lead_s is 0.
int cs_token_expiring_due(uint64_t expiry_ms, uint32_t lead_s, uint64_t now_ms);
