// The process's DTLS identity: one ECDSA P-256 key and self-signed certificate, made on first
// use and kept until the process ends (making a key is slow on small devices).
#pragma once
#include <openssl/ssl.h>

#include <string>

struct DtlsIdentity {
  X509 *certificate;
  EVP_PKEY *key;
  std::string fingerprint;  // SHA-256 of the certificate, "AB:CD:..." as SDP writes it
};

// The identity, made on the first call; NULL when it could not be made (logged).
const DtlsIdentity *dtls_identity(void);
// The SHA-256 fingerprint of cert in SDP form; empty on failure.
std::string dtls_fingerprint_of(X509 *cert);
// true when two SDP fingerprints name the same digest (hex case and separators as SDP allows).
bool dtls_fingerprints_match(const std::string &a, const std::string &b);
