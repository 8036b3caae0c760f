// The process's TLS trust anchors: a CA bundle file loaded once on first use and shared by every
// TLS session of the module that holds this state (the SDK's HTTP client, and the engine's
// signalling client in its own library). Sessions hold a reference, so replacing the bundle
// path never frees anchors that an open session still verifies against.
#pragma once
#include <string>

#include "mbedtls/x509_crt.h"

#define TLS_TRUST_DEFAULT_CA_FILE "/etc/ssl/certs/ca-certificates.crt"

struct TlsTrust;

// The anchors of the bundle in force, loaded on first use (a reference to release); NULL when
// the bundle holds no usable certificate, with its path in *failed_path and the mbedTLS result in
// *failed_rc (the caller logs: no lock is held then). Thread-safe.
TlsTrust *tls_trust_acquire(std::string *failed_path, int *failed_rc);
// Drops a reference from tls_trust_acquire (NULL is ignored).
void tls_trust_release(TlsTrust *trust);
// The certificates to verify against; valid while the reference is held.
mbedtls_x509_crt *tls_trust_chain(TlsTrust *trust);
// Sets the bundle path (NULL: the default); the next acquire loads it.
void tls_trust_set_file(const char *path);
// The bundle path in force; the text stays valid until the next tls_trust_set_file.
const char *tls_trust_file(void);
