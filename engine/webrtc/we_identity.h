// The process's DTLS identity: one ECDSA P-256 key and self-signed certificate, made on first
// use and kept until the process ends (making a key is slow on small devices).
#pragma once
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

struct DtlsIdentity {
  mbedtls_x509_crt certificate;  // self-signed, parsed from the DER we wrote
  mbedtls_pk_context key;        // the certificate's ECDSA P-256 private key
  std::string fingerprint;       // SHA-256 of the certificate, "AB:CD:..." as SDP writes it
};

// The identity, made on the first call (thread-safe); NULL when it could not be made (logged).
// It stays valid and unchanged until the process ends.
const DtlsIdentity *dtls_identity(void);
// The SHA-256 fingerprint of a certificate's DER bytes in SDP form; empty on failure.
std::string dtls_fingerprint_of(const uint8_t *der, size_t length);
// true when two SDP fingerprints name the same SHA-256 digest (hex case and separators as SDP
// allows); false when either is not a 32-byte digest.
bool dtls_fingerprints_match(const std::string &a, const std::string &b);
