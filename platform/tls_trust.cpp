#include "platform/tls_trust.h"

#include <atomic>
#include <mutex>
#include <new>

#include "platform/vesk_compat.h"

struct TlsTrust {
  mbedtls_x509_crt chain;
  std::atomic<int> refs;
};

namespace {

std::mutex g_trust_lock;  // leaf (nothing else is taken while held): g_trust, g_ca_file
TlsTrust *g_trust = nullptr;
std::string g_ca_file = TLS_TRUST_DEFAULT_CA_FILE;

// A CA bundle must be a regular file: mbedTLS would try to read a directory or a device as one
// huge certificate.
bool is_regular_file(const char *path) { return lurtc_vesk_is_regular_file(path) == 1; }

}  // namespace

void tls_trust_release(TlsTrust *t) {
  if (t && t->refs.fetch_sub(1) == 1) {
    mbedtls_x509_crt_free(&t->chain);
    delete t;
  }
}

TlsTrust *tls_trust_acquire(std::string *failed_path, int *failed_rc) {
  std::lock_guard<std::mutex> hold(g_trust_lock);
  if (!g_trust) {
    TlsTrust *t = new (std::nothrow) TlsTrust;
    if (!t) return nullptr;
    mbedtls_x509_crt_init(&t->chain);
    t->refs = 1;
    int rc = is_regular_file(g_ca_file.c_str()) ? mbedtls_x509_crt_parse_file(&t->chain, g_ca_file.c_str())
                                                : MBEDTLS_ERR_X509_FILE_IO_ERROR;
    if (rc < 0 || t->chain.version == 0) {
      *failed_path = g_ca_file;
      *failed_rc = rc;
      tls_trust_release(t);  // retried at the next acquire
      return nullptr;
    }
    g_trust = t;
  }
  g_trust->refs.fetch_add(1);
  return g_trust;
}

mbedtls_x509_crt *tls_trust_chain(TlsTrust *trust) { return &trust->chain; }

void tls_trust_set_file(const char *path) {
  std::lock_guard<std::mutex> hold(g_trust_lock);
  g_ca_file = path ? path : TLS_TRUST_DEFAULT_CA_FILE;
  TlsTrust *old = g_trust;
  g_trust = nullptr;
  tls_trust_release(old);
}

const char *tls_trust_file(void) {
  std::lock_guard<std::mutex> hold(g_trust_lock);
  return g_ca_file.c_str();
}
