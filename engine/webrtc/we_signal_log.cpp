#include "engine/webrtc/we_signal_log.h"

#include <glib.h>
#include <string.h>

std::string signal_url_for_log(const char *url) {
  GUri *uri = url ? g_uri_parse(url, G_URI_FLAGS_NONE, nullptr) : nullptr;
  if (!uri) return "(unparsable url)";
  char *shown = g_uri_to_string_partial(uri, G_URI_HIDE_USERINFO);
  std::string text = shown ? shown : "(unparsable url)";
  g_free(shown);
  g_uri_unref(uri);
  return text;
}

std::string signal_token_for_log(const char *token) {
  if (!token) return "none";
  // Eight hex digits tell two tokens apart in a log without revealing either.
  constexpr size_t kDigestShown = 8;
  gchar *digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, token, -1);
  std::string text = "len=" + std::to_string(strlen(token)) + " sha256:" +
                     std::string(digest ? digest : "", digest ? kDigestShown : 0);
  g_free(digest);
  return text;
}
