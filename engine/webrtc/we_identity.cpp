#include "engine/webrtc/we_identity.h"

#include <ctype.h>
#include <mbedtls/ecp.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_time.h>
#include <mbedtls/platform_util.h>
#include <stdio.h>

#include <mutex>

#include "engine/webrtc/we_log.h"
#include "platform/random.h"

namespace {

// Browsers make theirs valid for a month; the process renews nothing while it runs. Peers judge
// the certificate by its fingerprint alone, so a device whose clock is wrong still connects.
constexpr mbedtls_time_t kValiditySeconds = 30L * 24 * 3600;
constexpr mbedtls_time_t kBackdateSeconds = 3600;  // for a peer whose clock is a little behind
constexpr char kSubject[] = "CN=webrtc";
// A self-signed P-256 certificate with this subject takes about 300 bytes of DER.
constexpr size_t kCertificateDerCapacity = 1024;
constexpr size_t kSerialBytes = 8;
constexpr int kX509TimeLength = 14;  // "YYYYMMDDhhmmss"

struct IdentityHolder {
  DtlsIdentity identity;
  bool made = false;
  IdentityHolder() {
    mbedtls_x509_crt_init(&identity.certificate);
    mbedtls_pk_init(&identity.key);
  }
  ~IdentityHolder() {
    mbedtls_x509_crt_free(&identity.certificate);
    mbedtls_pk_free(&identity.key);
  }
};

// X.509 time text (UTC) of a moment; false when the moment has no four-digit year.
bool x509_time_text(mbedtls_time_t moment, char (&text)[kX509TimeLength + 1]) {
  struct tm parts;
  if (!mbedtls_platform_gmtime_r(&moment, &parts)) return false;
  int n = snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                   parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return n == kX509TimeLength;
}

// A random positive serial: peers that cache certificates by issuer and serial tell ours apart.
bool set_random_serial(mbedtls_x509write_cert *writer) {
  uint8_t bytes[kSerialBytes];
  if (lu_random_bytes(bytes, sizeof bytes) != 0) return false;
  bytes[0] = (uint8_t)((bytes[0] & 0x7f) | 0x01);  // positive and never zero
  mbedtls_mpi serial;
  mbedtls_mpi_init(&serial);
  bool ok = mbedtls_mpi_read_binary(&serial, bytes, sizeof bytes) == 0 &&
            mbedtls_x509write_crt_set_serial(writer, &serial) == 0;
  mbedtls_mpi_free(&serial);
  return ok;
}

// Writes the self-signed certificate of key as DER at the end of der; its length, or <= 0.
int write_certificate(mbedtls_pk_context *key, unsigned char *der, size_t capacity) {
  const mbedtls_time_t now = mbedtls_time(nullptr);
  char not_before[kX509TimeLength + 1], not_after[kX509TimeLength + 1];
  if (!x509_time_text(now - kBackdateSeconds, not_before) || !x509_time_text(now + kValiditySeconds, not_after))
    return -1;
  mbedtls_x509write_cert writer;
  mbedtls_x509write_crt_init(&writer);
  mbedtls_x509write_crt_set_version(&writer, MBEDTLS_X509_CRT_VERSION_3);
  mbedtls_x509write_crt_set_md_alg(&writer, MBEDTLS_MD_SHA256);
  mbedtls_x509write_crt_set_subject_key(&writer, key);
  mbedtls_x509write_crt_set_issuer_key(&writer, key);
  int length = -1;
  if (mbedtls_x509write_crt_set_subject_name(&writer, kSubject) == 0 &&
      mbedtls_x509write_crt_set_issuer_name(&writer, kSubject) == 0 && set_random_serial(&writer) &&
      mbedtls_x509write_crt_set_validity(&writer, not_before, not_after) == 0)
    length = mbedtls_x509write_crt_der(&writer, der, capacity, lu_random_for_mbedtls, nullptr);
  mbedtls_x509write_crt_free(&writer);
  return length;
}

bool make_identity(DtlsIdentity *out) {
  unsigned char der[kCertificateDerCapacity];
  if (mbedtls_pk_setup(&out->key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0 ||
      mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(out->key), lu_random_for_mbedtls, nullptr) != 0)
    return false;
  int length = write_certificate(&out->key, der, sizeof der);
  // mbedTLS writes DER backwards, from the end of the buffer.
  if (length <= 0 || mbedtls_x509_crt_parse_der(&out->certificate, der + sizeof der - length, (size_t)length) != 0)
    return false;
  out->fingerprint = dtls_fingerprint_of(out->certificate.raw.p, out->certificate.raw.len);
  return !out->fingerprint.empty();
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
  std::call_once(made, [] {
    holder.made = make_identity(&holder.identity);
    if (!holder.made) we_log(WEBRTC_LOG_ERROR, "dtls: could not make the ECDSA P-256 certificate");
  });
  return holder.made ? &holder.identity : nullptr;
}

std::string dtls_fingerprint_of(const uint8_t *der, size_t length) {
  unsigned char digest[32];
  const mbedtls_md_info_t *sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (!der || length == 0 || !sha256 || mbedtls_md(sha256, der, length, digest) != 0) return std::string();
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < sizeof digest; i++) {
    if (i) text += ':';
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

bool dtls_fingerprints_match(const std::string &a, const std::string &b) {
  std::string da = hex_digits_of(a);
  return da.size() == 64 && da == hex_digits_of(b);
}
