#include "engine/webrtc/we_signal_socket.h"

#include <libsoup/soup.h>

#include <set>

#include "engine/webrtc/we_log.h"
#include "engine/webrtc/we_loop.h"
#include "engine/webrtc/we_signal_log.h"
#include "engine/webrtc/we_signal_message.h"

struct SignalSocket {
  SignalSocketOwner *owner = nullptr;  // NULL once released
  std::string url_for_log;
  GCancellable *cancel = nullptr;
  SoupWebsocketConnection *conn = nullptr;
  gulong message_handler = 0;
  gulong closed_handler = 0;
  bool connecting = true;
  bool finishing = false;  // its memory goes at the next idle
};

namespace {

// Pings keep NAT bindings and proxies from cutting an idle socket; the service closes one
// silent for 60 s.
constexpr guint kKeepaliveIntervalS = 20;

SoupSession *g_session = nullptr;      // loop thread only
std::set<SignalSocket *> g_sockets;    // loop thread only: every socket not yet freed

void free_socket(SignalSocket *s) {
  if (s->conn) {
    if (s->message_handler) g_signal_handler_disconnect(s->conn, s->message_handler);
    if (s->closed_handler) g_signal_handler_disconnect(s->conn, s->closed_handler);
    g_object_unref(s->conn);
  }
  if (s->cancel) g_object_unref(s->cancel);
  g_sockets.erase(s);
  delete s;
}

// libsoup may still be inside its own frame of the connection when a signal runs: the last
// reference goes from an idle instead.
void finish_later(SignalSocket *s) {
  if (s->finishing) return;
  s->finishing = true;
  if (loop_add_idle([s] { free_socket(s); }) == 0) free_socket(s);
}

void on_message(SoupWebsocketConnection *conn, gint type, GBytes *message, gpointer data) {
  auto *s = static_cast<SignalSocket *>(data);
  if (!s->owner) return;
  gsize length = 0;
  const char *text = static_cast<const char *>(g_bytes_get_data(message, &length));
  if (type != SOUP_WEBSOCKET_DATA_TEXT) {
    we_log(WEBRTC_LOG_WARNING, "signal: binary message of %zu bytes from %s ignored", (size_t)length,
           peer_text(s->url_for_log).text);
    return;
  }
  if (length > kSignalMaxMessageBytes) {
    // A fragmented message passes libsoup's per-frame limit; the whole is refused here.
    we_log(WEBRTC_LOG_WARNING, "signal: message of %zu bytes from %s refused, closing", (size_t)length,
           peer_text(s->url_for_log).text);
    soup_websocket_connection_close(conn, kSignalCloseTooBig, "message too big");
    return;
  }
  s->owner->on_socket_message(text ? text : "", length);
}

void on_closed(SoupWebsocketConnection *conn, gpointer data) {
  auto *s = static_cast<SignalSocket *>(data);
  int code = soup_websocket_connection_get_close_code(conn);
  SignalSocketOwner *owner = s->owner;
  s->owner = nullptr;
  finish_later(s);
  if (!owner) return;
  we_log(WEBRTC_LOG_INFO, "signal: socket to %s closed (code %d)", peer_text(s->url_for_log).text, code);
  owner->on_socket_closed(true, code);
}

void on_connected(GObject *source, GAsyncResult *result, gpointer data) {
  auto *s = static_cast<SignalSocket *>(data);
  GError *error = nullptr;
  SoupWebsocketConnection *conn = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
  s->connecting = false;
  if (conn) s->conn = conn;
  if (!s->owner) {
    // Released while connecting: nobody wants it any more.
    if (error) g_error_free(error);
    if (conn) soup_websocket_connection_close(conn, kSignalCloseNormal, nullptr);
    finish_later(s);
    return;
  }
  if (!conn) {
    we_log(WEBRTC_LOG_WARNING, "signal: connecting to %s failed: %s", peer_text(s->url_for_log).text,
           peer_text(error ? error->message : "unknown error").text);
    if (error) g_error_free(error);
    SignalSocketOwner *owner = s->owner;
    s->owner = nullptr;
    finish_later(s);
    owner->on_socket_closed(false, 0);
    return;
  }
  // Frames up to the protocol's limit pass; a larger one makes libsoup close with 1009.
  soup_websocket_connection_set_max_incoming_payload_size(conn, kSignalMaxMessageBytes + 1);
  soup_websocket_connection_set_keepalive_interval(conn, kKeepaliveIntervalS);
  s->message_handler = g_signal_connect(conn, "message", G_CALLBACK(on_message), s);
  s->closed_handler = g_signal_connect(conn, "closed", G_CALLBACK(on_closed), s);
  we_log(WEBRTC_LOG_INFO, "signal: socket to %s open", peer_text(s->url_for_log).text);
  s->owner->on_socket_open();
}

// A certificate that does not verify is refused; the log tells why (GTlsCertificateFlags).
gboolean on_bad_certificate(SoupMessage *, GTlsCertificate *, GTlsCertificateFlags errors, gpointer data) {
  auto *s = static_cast<SignalSocket *>(data);
  we_log(WEBRTC_LOG_ERROR, "signal: certificate of %s refused (flags 0x%x)", peer_text(s->url_for_log).text,
         (unsigned)errors);
  return FALSE;
}

bool is_websocket_url(const char *url) {
  GUri *uri = url ? g_uri_parse(url, G_URI_FLAGS_NONE, nullptr) : nullptr;
  if (!uri) return false;
  const char *scheme = g_uri_get_scheme(uri);
  const char *host = g_uri_get_host(uri);
  bool ok = scheme && (g_ascii_strcasecmp(scheme, "ws") == 0 || g_ascii_strcasecmp(scheme, "wss") == 0) && host &&
            *host;
  g_uri_unref(uri);
  return ok;
}

}  // namespace

bool signal_socket_module_start(void) {
  if (g_session) return true;
  g_session = soup_session_new();
  if (!g_session) return false;
  // The engine is configured through its interface only: no proxy from the environment.
  soup_session_set_proxy_resolver(g_session, nullptr);
  return true;
}

void signal_socket_module_stop(void) {
  std::set<SignalSocket *> sockets = g_sockets;
  for (SignalSocket *s : sockets) {
    s->owner = nullptr;
    if (s->connecting) {
      // Its completion still comes (cancelled) and frees it.
      g_cancellable_cancel(s->cancel);
      continue;
    }
    if (!s->finishing) free_socket(s);
  }
  if (g_session) {
    soup_session_abort(g_session);
    g_object_unref(g_session);
    g_session = nullptr;
  }
}

SignalSocket *signal_socket_open(const char *url, SignalSocketOwner *owner) {
  if (!g_session || !owner || !is_websocket_url(url)) return nullptr;
  SoupMessage *msg = soup_message_new("GET", url);
  if (!msg) return nullptr;
  auto *s = new SignalSocket();
  s->owner = owner;
  s->url_for_log = signal_url_for_log(url);
  s->cancel = g_cancellable_new();
  g_sockets.insert(s);
  g_signal_connect(msg, "accept-certificate", G_CALLBACK(on_bad_certificate), s);
  soup_session_websocket_connect_async(g_session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, s->cancel, on_connected,
                                       s);
  g_object_unref(msg);
  return s;
}

bool signal_socket_is_open(const SignalSocket *s) {
  return s && s->conn && !s->finishing && soup_websocket_connection_get_state(s->conn) == SOUP_WEBSOCKET_STATE_OPEN;
}

bool signal_socket_send(SignalSocket *s, const std::string &text) {
  if (!signal_socket_is_open(s)) return false;
  soup_websocket_connection_send_text(s->conn, text.c_str());
  return true;
}

void signal_socket_release(SignalSocket *s, int code) {
  if (!s) return;
  s->owner = nullptr;
  if (s->connecting) {
    g_cancellable_cancel(s->cancel);
    return;
  }
  if (signal_socket_is_open(s)) {
    // The "closed" signal frees it once the close handshake ends (libsoup bounds the wait).
    soup_websocket_connection_close(s->conn, (gushort)code, nullptr);
    return;
  }
  if (s->conn && soup_websocket_connection_get_state(s->conn) == SOUP_WEBSOCKET_STATE_CLOSING) return;
  finish_later(s);
}
