#include "engine/webrtc/we_ice.h"

#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include "engine/webrtc/we_log.h"
#include "engine/webrtc/we_loop.h"
#include "engine/webrtc/we_sdp.h"

namespace {

constexpr guint kComponent = 1;

std::string candidate_line(NiceAgent *agent, NiceCandidate *c) {
  gchar *text = nice_agent_generate_local_candidate_sdp(agent, c);
  std::string line = text ? text : "";
  g_free(text);
  if (line.compare(0, 2, "a=") == 0) line.erase(0, 2);
  return line;
}

std::string describe(NiceCandidate *c) {
  gchar address[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&c->addr, address);
  static const char *const kTypes[] = {"host", "srflx", "prflx", "relay"};
  const char *type = (unsigned)c->type < 4 ? kTypes[c->type] : "unknown";
  return std::string(address) + ":" + std::to_string(nice_address_get_port(&c->addr)) + " " +
         (c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp") + " " + type;
}

void on_new_candidate(NiceAgent *agent, NiceCandidate *c, gpointer data) {
  auto *ice = static_cast<IceTransport *>(data);
  if (ice->events.on_local_candidate) ice->events.on_local_candidate(candidate_line(agent, c));
}

void on_gathering_done(NiceAgent *, guint, gpointer data) {
  auto *ice = static_cast<IceTransport *>(data);
  ice->gathering_done = true;
  if (ice->events.on_gathering_done) ice->events.on_gathering_done();
}

void on_state(NiceAgent *, guint, guint, guint state, gpointer data) {
  auto *ice = static_cast<IceTransport *>(data);
  // A pair without consent must not be sent on (libnice itself stops then).
  ice->consent = state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY;
  if (!ice->consent) udp_batch_flush(&ice->direct);
  if (ice->events.on_state) ice->events.on_state((int)state);
}

// A burst of SCTP packets outruns the default UDP receive buffer of about 200 KiB; every
// packet dropped there halves SCTP's congestion window. The kernel caps the request at its
// limit (net.core.rmem_max / wmem_max).
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

void enlarge_socket_buffers(NiceAgent *agent, guint stream_id) {
  GSocket *socket = nice_agent_get_selected_socket(agent, stream_id, kComponent);
  if (!socket) return;
  int fd = g_socket_get_fd(socket);
  int size = kSocketBufferBytes;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
    we_log(WEBRTC_LOG_VERBOSE, "ice: socket buffers left at their default");
  g_object_unref(socket);
}

// A UDP pair whose local side is not a relay carries our datagrams as they are: they can go
// straight on its socket, in batches. Relayed and TCP pairs keep libnice's framing.
void choose_send_path(IceTransport *ice, NiceCandidate *local, NiceCandidate *remote) {
  udp_batch_detach(&ice->direct);
  if (local->transport != NICE_CANDIDATE_TRANSPORT_UDP || local->type == NICE_CANDIDATE_TYPE_RELAYED) return;
  GSocket *socket = nice_agent_get_selected_socket(ice->agent, ice->stream_id, kComponent);
  if (!socket) return;
  struct sockaddr_storage to;
  memset(&to, 0, sizeof to);
  nice_address_copy_to_sockaddr(&remote->addr, (struct sockaddr *)&to);
  socklen_t length = to.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
  if (g_socket_get_family(socket) == (GSocketFamily)to.ss_family)
    udp_batch_attach(&ice->direct, socket, (const struct sockaddr *)&to, length);
  g_object_unref(socket);
}

void on_selected_pair(NiceAgent *agent, guint stream_id, guint, NiceCandidate *local, NiceCandidate *remote,
                      gpointer data) {
  auto *ice = static_cast<IceTransport *>(data);
  enlarge_socket_buffers(agent, stream_id);
  choose_send_path(ice, local, remote);
  ice->selected_local = describe(local);
  ice->selected_remote = describe(remote);
  if (ice->events.on_selected_pair) ice->events.on_selected_pair(ice->selected_local, ice->selected_remote);
}

void on_receive(NiceAgent *, guint, guint, guint length, gchar *buffer, gpointer data) {
  auto *ice = static_cast<IceTransport *>(data);
  if (ice->events.on_data) ice->events.on_data((const uint8_t *)buffer, length);
}

// libnice leaves loopback out of gathering; where loopback is all there is (a test's own
// network namespace) nothing would connect, so 127.0.0.1 is added by hand.
void add_local_addresses(NiceAgent *agent) {
  GList *ips = nice_interfaces_get_local_ips(FALSE);
  int added = 0;
  for (GList *i = ips; i; i = i->next) {
    NiceAddress address;
    nice_address_init(&address);
    if (nice_address_set_from_string(&address, (const char *)i->data) && nice_agent_add_local_address(agent, &address))
      added++;
  }
  g_list_free_full(ips, g_free);
  if (added) return;
  NiceAddress loopback;
  nice_address_init(&loopback);
  nice_address_set_from_string(&loopback, "127.0.0.1");
  nice_agent_add_local_address(agent, &loopback);
}

// libnice takes numeric addresses only.
std::string numeric_address(const std::string &host) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  struct addrinfo *found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::string();
  char text[NI_MAXHOST];
  int rc = getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  freeaddrinfo(found);
  return rc == 0 ? text : std::string();
}

void apply_servers(IceTransport *ice, const IceConfig &config) {
  for (const IceServer &s : config.servers) {
    std::string address = numeric_address(s.host);
    if (address.empty() && s.is_turn && !config.relay_addresses.empty()) address = config.relay_addresses.front();
    if (address.empty()) {
      we_log(WEBRTC_LOG_WARNING, "ice: server %s not resolved, left out", peer_text(s.host).text);
      continue;
    }
    if (!s.is_turn) {
      g_object_set(ice->agent, "stun-server", address.c_str(), "stun-server-port", (guint)s.port, NULL);
      continue;
    }
    NiceRelayType type = s.tcp ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP;
    if (!nice_agent_set_relay_info(ice->agent, ice->stream_id, kComponent, address.c_str(), s.port,
                                   s.username.c_str(), s.credential.c_str(), type))
      we_log(WEBRTC_LOG_WARNING, "ice: TURN server %s:%u refused", peer_text(address).text, (unsigned)s.port);
  }
}

bool read_credentials(IceTransport *ice) {
  gchar *ufrag = nullptr, *pwd = nullptr;
  if (!nice_agent_get_local_credentials(ice->agent, ice->stream_id, &ufrag, &pwd)) return false;
  ice->local_ufrag = ufrag;
  ice->local_pwd = pwd;
  g_free(ufrag);
  g_free(pwd);
  return true;
}

unsigned g_agents_closing = 0;  // on the loop thread only

void on_agent_closed(GObject *agent, GAsyncResult *, gpointer) {
  g_agents_closing--;
  g_object_unref(agent);
}

}  // namespace

unsigned ice_agents_closing(void) { return g_agents_closing; }

bool ice_open(IceTransport *ice, bool controlling, const IceConfig &config, IceEvents events) {
  ice->events = std::move(events);
  ice->agent = nice_agent_new_full(loop_context(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_CONSENT_FRESHNESS);
  if (!ice->agent) {
    we_log(WEBRTC_LOG_ERROR, "ice: libnice agent not made");
    return false;
  }
  // UPnP would send multicast discovery on every gathering.
  g_object_set(ice->agent, "upnp", FALSE, "controlling-mode", controlling, "ice-tcp", config.tcp_candidates,
               NULL);
  add_local_addresses(ice->agent);
  g_signal_connect(ice->agent, "new-candidate-full", G_CALLBACK(on_new_candidate), ice);
  g_signal_connect(ice->agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), ice);
  g_signal_connect(ice->agent, "component-state-changed", G_CALLBACK(on_state), ice);
  g_signal_connect(ice->agent, "new-selected-pair-full", G_CALLBACK(on_selected_pair), ice);
  ice->stream_id = nice_agent_add_stream(ice->agent, 1);
  if (!ice->stream_id || !read_credentials(ice)) {
    we_log(WEBRTC_LOG_ERROR, "ice: stream not added");
    ice_close(ice);
    return false;
  }
  nice_agent_set_stream_name(ice->agent, ice->stream_id, "application");
  apply_servers(ice, config);
  nice_agent_attach_recv(ice->agent, ice->stream_id, kComponent, loop_context(), on_receive, ice);
  return true;
}

void ice_close(IceTransport *ice) {
  udp_batch_detach(&ice->direct);
  ice->consent = false;
  if (!ice->agent) return;
  g_signal_handlers_disconnect_by_data(ice->agent, ice);
  if (ice->stream_id) {
    nice_agent_attach_recv(ice->agent, ice->stream_id, kComponent, loop_context(), nullptr, nullptr);
    nice_agent_remove_stream(ice->agent, ice->stream_id);
  }
  // TURN allocations are released on the server first; the agent goes when that is done.
  g_agents_closing++;
  nice_agent_close_async(ice->agent, on_agent_closed, nullptr);
  ice->agent = nullptr;
  ice->stream_id = 0;
}

bool ice_update_config(IceTransport *ice, const IceConfig &config) {
  if (!ice->agent || ice->gathering) return false;
  g_object_set(ice->agent, "ice-tcp", config.tcp_candidates, NULL);
  apply_servers(ice, config);
  return true;
}

bool ice_gather(IceTransport *ice) {
  if (ice->gathering) return true;
  ice->gathering = true;
  if (nice_agent_gather_candidates(ice->agent, ice->stream_id)) return true;
  we_log(WEBRTC_LOG_ERROR, "ice: gathering refused");
  return false;
}

std::vector<std::string> ice_local_candidates(IceTransport *ice) {
  std::vector<std::string> lines;
  if (!ice->agent) return lines;
  GSList *list = nice_agent_get_local_candidates(ice->agent, ice->stream_id, kComponent);
  for (GSList *i = list; i; i = i->next) lines.push_back(candidate_line(ice->agent, (NiceCandidate *)i->data));
  g_slist_free_full(list, (GDestroyNotify)nice_candidate_free);
  return lines;
}

bool ice_set_controlling(IceTransport *ice, bool controlling) {
  if (!ice->agent) return false;
  g_object_set(ice->agent, "controlling-mode", controlling, NULL);
  return true;
}

bool ice_set_remote_credentials(IceTransport *ice, const std::string &ufrag, const std::string &pwd) {
  return ice->agent && nice_agent_set_remote_credentials(ice->agent, ice->stream_id, ufrag.c_str(), pwd.c_str());
}

int ice_add_remote_candidate(IceTransport *ice, const std::string &line) {
  std::string normalized;
  int kind = sdp_normalize_candidate(line, &normalized);
  if (kind <= 0 || !ice->agent) return kind < 0 || !ice->agent ? -1 : 0;
  NiceCandidate *c = nice_agent_parse_remote_candidate_sdp(ice->agent, ice->stream_id, normalized.c_str());
  if (!c) return -1;
  GSList *list = g_slist_append(nullptr, c);
  int added = nice_agent_set_remote_candidates(ice->agent, ice->stream_id, kComponent, list);
  g_slist_free_full(list, (GDestroyNotify)nice_candidate_free);
  return added > 0 ? 1 : -1;
}

int ice_send(IceTransport *ice, const void *data, size_t length) {
  if (!ice->agent) return -1;
  if (ice->consent && udp_batch_attached(&ice->direct)) return udp_batch_queue(&ice->direct, data, length);
  return nice_agent_send(ice->agent, ice->stream_id, kComponent, (guint)length, (const gchar *)data);
}
