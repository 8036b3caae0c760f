#include "engine/webrtc/we_identity.h"

#include <ctype.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <mutex>

#include "engine/webrtc/we_log.h"

namespace {

// Browsers accept certificates valid for a month; the process renews nothing while it runs.
constexpr long kValiditySeconds = 30L * 24 * 3600;

struct IdentityHolder {
  DtlsIdentity identity{nullptr, nullptr, std::string()};
  ~IdentityHolder() {
    X509_free(identity.certificate);
    EVP_PKEY_free(identity.key);
  }
};

bool sign_certificate(X509 *cert, EVP_PKEY *key) {
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return false;
  serial[0] &= 0x7f;
  BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  X509_NAME *name = X509_get_subject_name(cert);
  ok = ok && X509_set_version(cert, 2) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)"webrtc", -1, -1, 0) == 1 &&
       X509_set_issuer_name(cert, name) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert), -3600) &&
       X509_gmtime_adj(X509_getm_notAfter(cert), kValiditySeconds) && X509_set_pubkey(cert, key) == 1 &&
       X509_sign(cert, key, EVP_sha256()) > 0;
  return ok;
}

void make_identity(DtlsIdentity *out) {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  X509 *cert = key ? X509_new() : nullptr;
  if (!cert || !sign_certificate(cert, key)) {
    we_log(WEBRTC_LOG_ERROR, "dtls: could not make the ECDSA P-256 certificate");
    X509_free(cert);
    EVP_PKEY_free(key);
    return;
  }
  out->fingerprint = dtls_fingerprint_of(cert);
  out->certificate = cert;
  out->key = key;
}

std::string hex_digits_of(const std::string &fingerprint) {
  std::string digits;
  for (char c : fingerprint)
    if (isxdigit((unsigned char)c)) digits += (char)toupper((unsigned char)c);
    else if (c != ':') return std::string();
  return digits;
}

}  // namespace

const DtlsIdentity *dtls_identity(void) {
  static IdentityHolder holder;
  static std::once_flag made;
  std::call_once(made, [] { make_identity(&holder.identity); });
  return holder.identity.certificate ? &holder.identity : nullptr;
}

std::string dtls_fingerprint_of(X509 *cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!cert || X509_digest(cert, EVP_sha256(), digest, &length) != 1) return std::string();
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < length; i++) {
    if (i) text += ':';
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

bool dtls_fingerprints_match(const std::string &a, const std::string &b) {
  std::string da = hex_digits_of(a);
  return !da.empty() && da.size() == 64 && da == hex_digits_of(b);
}
