#include "engine/webrtc/we_sctp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <usrsctp.h>

#include <algorithm>
#include <set>

#include "engine/webrtc/we_dcep.h"
#include "engine/webrtc/we_dtls.h"
#include "engine/webrtc/we_log.h"
#include "engine/webrtc/we_loop.h"
#include "engine/webrtc/we_sctp_checksum.h"

namespace {

// A whole SCTP packet goes in one DTLS record within the link MTU. usrsctp's packets on AF_CONN
// run 12 bytes (its common header) past the path MTU it is given.
constexpr uint32_t kSctpMtu = kDtlsRecordPayloadMax - 12;
constexpr uint16_t kStreams = 1024;
constexpr uint32_t kTimerPeriodMs = 10;
// The receive window: what the peer may have in flight towards us. It stays below the UDP
// socket's receive buffer, so that a whole window arriving while the loop is busy is not dropped
// (a drop halves the sender's window). Larger messages arrive in pieces and are reassembled.
constexpr int kReceiveWindowBytes = 1024 * 1024;
// The send buffer holds what is in flight plus what waits for the congestion window: twice the
// window keeps the window full while it grows, and lets at most about one round trip of data
// wait inside SCTP, where it is invisible to the engine's own queue and cannot be reordered.
constexpr size_t kSendBufferPerWindow = 2;
// usrsctp answers this option though its public header leaves it out: the bytes the association
// holds for sending (queued and unacknowledged, with a DATA chunk header per chunk made).
constexpr int kSctpGetSendBufferUse = 0x00001101;
struct SctpSendBufferUse {
  sctp_assoc_t assoc_id;
  uint32_t total_send;
  uint32_t total_receive;
};
constexpr size_t kDataChunkHeader = 16;

// All three on the loop thread only.
std::set<SctpTransport *> g_live;  // transports whose socket is open
bool g_usrsctp_initialised = false;
uint32_t g_timer = 0;
int64_t g_last_tick_us = 0;

bool is_live(SctpTransport *sctp) { return g_live.count(sctp) != 0; }

int conn_output(void *address, void *packet, size_t length, uint8_t, uint8_t) {
  auto *sctp = static_cast<SctpTransport *>(address);
  // usrsctp may still send for an association being torn down.
  if (!is_live(sctp) || !sctp->events.send) return -1;
  if (!sctp_checksum_fill((uint8_t *)packet, length)) return -1;
  return sctp->events.send((const uint8_t *)packet, length) < 0 ? -1 : 0;
}

template <typename T>
bool set_option(struct socket *sock, int level, int name, const T &value) {
  return usrsctp_setsockopt(sock, level, name, &value, (socklen_t)sizeof value) == 0;
}

template <typename T>
bool get_option(struct socket *sock, int level, int name, T *value) {
  socklen_t size = sizeof *value;
  return usrsctp_getsockopt(sock, level, name, value, &size) == 0;
}

bool read_status(SctpTransport *sctp, struct sctp_status *status) {
  memset(status, 0, sizeof *status);
  return get_option(sctp->sock, IPPROTO_SCTP, SCTP_STATUS, status);
}

bool set_send_buffer(SctpTransport *sctp, size_t bytes) {
  if (bytes > (size_t)INT32_MAX) bytes = INT32_MAX;
  return set_option(sctp->sock, SOL_SOCKET, SO_SNDBUF, (int)bytes);
}

// Sizes the send buffer from the congestion window of the primary path.
void follow_congestion_window(SctpTransport *sctp) {
  struct sctp_status status;
  if (!sctp->up || !read_status(sctp, &status)) return;
  size_t wanted = std::max(sctp->min_send_buffer, kSendBufferPerWindow * (size_t)status.sstat_primary.spinfo_cwnd);
  if (wanted != sctp->send_buffer && set_send_buffer(sctp, wanted)) sctp->send_buffer = wanted;
}

bool drive_timers(void) {
  int64_t now = loop_now_us();
  uint32_t elapsed = (uint32_t)((now - g_last_tick_us) / 1000);
  g_last_tick_us = now;
  usrsctp_handle_timers(elapsed);
  std::set<SctpTransport *> live = g_live;
  for (SctpTransport *sctp : live) {
    if (!is_live(sctp)) continue;
    follow_congestion_window(sctp);
    sctp_deliver(sctp);
  }
  return true;
}

void usrsctp_acquire(void) {
  if (!g_usrsctp_initialised) {
    usrsctp_init_nothreads(0, conn_output, nullptr);
    sctp_checksum_take_over();
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    // Large messages arrive as many chunks; the default limit would stall them.
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(10 * 1024);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    // A frame after a pause goes out at once within the congestion window; the default burst
    // limit of four packets otherwise shrinks the window after every pause, and each further
    // four packets of the frame wait a round trip.
    usrsctp_sysctl_set_sctp_max_burst_default(0);
    g_usrsctp_initialised = true;
  }
  if (!g_timer) {
    g_last_tick_us = loop_now_us();
    g_timer = loop_add_timer(kTimerPeriodMs, [] { return drive_timers(); });
  }
}

// The timer stops with the last association. usrsctp itself stays initialised for the
// process: finishing it needs every association gone from its lists, which an abort does not
// promise at once, and initialising it twice is not allowed.
void usrsctp_release(void) {
  if (!g_live.empty() || !g_timer) return;
  loop_remove(g_timer);
  g_timer = 0;
}

void on_association_change(SctpTransport *sctp, const struct sctp_assoc_change &change) {
  if (change.sac_state == SCTP_COMM_UP) {
    sctp->up = true;
    sctp->queued.push_back([sctp] { if (sctp->events.on_up) sctp->events.on_up(); });
  } else if (change.sac_state == SCTP_COMM_LOST || change.sac_state == SCTP_SHUTDOWN_COMP ||
             change.sac_state == SCTP_CANT_STR_ASSOC) {
    // An association that was up and then lost or shut down ended at the peer's word; one that
    // never came up failed.
    const bool by_peer = sctp->up;
    sctp->up = false;
    sctp->queued.push_back([sctp, by_peer] { if (sctp->events.on_down) sctp->events.on_down(by_peer); });
  }
}

void on_stream_reset(SctpTransport *sctp, const struct sctp_stream_reset_event &event) {
  if (!(event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) return;
  if (event.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
  size_t count = (event.strreset_length - sizeof event) / sizeof(uint16_t);
  for (size_t i = 0; i < count; i++) {
    uint16_t stream = event.strreset_stream_list[i];
    sctp->queued.push_back([sctp, stream] { if (sctp->events.on_incoming_reset) sctp->events.on_incoming_reset(stream); });
  }
}

void on_notification(SctpTransport *sctp, const uint8_t *data, size_t length) {
  const auto *n = reinterpret_cast<const union sctp_notification *>(data);
  if (length < sizeof n->sn_header || n->sn_header.sn_length > length) return;
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      if (length >= sizeof n->sn_assoc_change) on_association_change(sctp, n->sn_assoc_change);
      break;
    case SCTP_STREAM_RESET_EVENT:
      if (length >= sizeof n->sn_strreset_event && n->sn_strreset_event.strreset_length <= length &&
          n->sn_strreset_event.strreset_length >= sizeof n->sn_strreset_event)
        on_stream_reset(sctp, n->sn_strreset_event);
      break;
    case SCTP_SENDER_DRY_EVENT:
      sctp->queued.push_back([sctp] { if (sctp->events.on_writable) sctp->events.on_writable(); });
      break;
    default:
      break;
  }
}

// Messages above the partial delivery point arrive in pieces; MSG_EOR marks the last one.
void on_data(SctpTransport *sctp, const uint8_t *data, size_t length, const struct sctp_rcvinfo &info, int flags) {
  uint16_t stream = info.rcv_sid;
  std::string &message = sctp->partial[stream];
  bool &discarding = sctp->discarding[stream];
  if (!discarding && message.size() + length > sctp->max_incoming) {
    we_log(WEBRTC_LOG_WARNING, "sctp: message on stream %u passes %llu bytes, dropped", (unsigned)stream,
           (unsigned long long)sctp->max_incoming);
    discarding = true;
    std::string().swap(message);
  }
  if (!discarding) message.append((const char *)data, length);
  if (!(flags & MSG_EOR)) return;
  uint32_t ppid = ntohl(info.rcv_ppid);
  bool deliver = !discarding;
  discarding = false;
  if (!deliver) return;
  std::string whole;
  whole.swap(message);
  sctp->queued.push_back([sctp, stream, ppid, whole = std::move(whole)]() mutable {
    if (sctp->events.on_message) sctp->events.on_message(stream, ppid, std::move(whole));
  });
}

int receive(struct socket *, union sctp_sockstore, void *data, size_t length, struct sctp_rcvinfo info, int flags,
            void *user) {
  auto *sctp = static_cast<SctpTransport *>(user);
  if (data && is_live(sctp)) {
    if (flags & MSG_NOTIFICATION) on_notification(sctp, (const uint8_t *)data, length);
    else on_data(sctp, (const uint8_t *)data, length, info, flags);
  }
  free(data);
  return 1;
}

bool configure_socket(struct socket *sock, size_t send_buffer) {
  struct linger abort_on_close = {1, 0};
  struct sctp_assoc_value reset = {SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  struct sctp_initmsg init;
  memset(&init, 0, sizeof init);
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  struct sctp_paddrparams path;
  memset(&path, 0, sizeof path);
  path.spp_flags = SPP_PMTUD_DISABLE;
  path.spp_pathmtu = kSctpMtu;
  int on = 1;
  int buffer = (int)send_buffer;
  // Streams are served by priority (sctp_set_stream_priority): audio and commands do not wait
  // behind queued video.
  struct sctp_assoc_value scheduler = {SCTP_FUTURE_ASSOC, SCTP_SS_PRIORITY};
  bool ok = usrsctp_set_non_blocking(sock, 1) == 0 && set_option(sock, SOL_SOCKET, SO_LINGER, abort_on_close) &&
            set_option(sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) &&
            set_option(sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) && set_option(sock, IPPROTO_SCTP, SCTP_NODELAY, on) &&
            set_option(sock, IPPROTO_SCTP, SCTP_INITMSG, init) && set_option(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path) &&
            set_option(sock, SOL_SOCKET, SO_SNDBUF, buffer) &&
            set_option(sock, SOL_SOCKET, SO_RCVBUF, kReceiveWindowBytes) &&
            set_option(sock, IPPROTO_SCTP, SCTP_PLUGGABLE_SS, scheduler);
  const uint16_t kEvents[] = {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT};
  for (uint16_t type : kEvents) {
    struct sctp_event event;
    memset(&event, 0, sizeof event);
    event.se_assoc_id = SCTP_FUTURE_ASSOC;
    event.se_type = type;
    event.se_on = 1;
    ok = ok && set_option(sock, IPPROTO_SCTP, SCTP_EVENT, event);
  }
  return ok;
}

struct sockaddr_conn conn_address(SctpTransport *sctp, uint16_t port) {
  struct sockaddr_conn address;
  memset(&address, 0, sizeof address);
  address.sconn_family = AF_CONN;
  address.sconn_port = htons(port);
  address.sconn_addr = sctp;
  return address;
}

}  // namespace

bool sctp_start(SctpTransport *sctp, uint16_t local_port, uint16_t remote_port, size_t min_send_buffer,
                uint64_t max_incoming, SctpEvents events) {
  usrsctp_acquire();
  sctp->events = std::move(events);
  sctp->max_incoming = max_incoming;
  sctp->min_send_buffer = min_send_buffer;
  sctp->send_buffer = min_send_buffer;
  sctp->sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, receive, nullptr, 0, sctp);
  if (!sctp->sock) {
    we_log(WEBRTC_LOG_ERROR, "sctp: socket not made (errno %d)", errno);
    usrsctp_release();
    return false;
  }
  g_live.insert(sctp);
  usrsctp_register_address(sctp);
  struct sockaddr_conn local = conn_address(sctp, local_port);
  struct sockaddr_conn remote = conn_address(sctp, remote_port);
  bool ok = configure_socket(sctp->sock, min_send_buffer) &&
            usrsctp_bind(sctp->sock, (struct sockaddr *)&local, sizeof local) == 0;
  if (ok && usrsctp_connect(sctp->sock, (struct sockaddr *)&remote, sizeof remote) != 0 && errno != EINPROGRESS)
    ok = false;
  if (!ok) {
    we_log(WEBRTC_LOG_ERROR, "sctp: association not started (errno %d)", errno);
    sctp_close(sctp);
    return false;
  }
  sctp_deliver(sctp);
  return true;
}

void sctp_input(SctpTransport *sctp, const uint8_t *packet, size_t length) {
  if (!is_live(sctp)) return;
  usrsctp_conninput(sctp, packet, length, 0);
  sctp_deliver(sctp);
}

int sctp_send(SctpTransport *sctp, uint16_t stream, uint32_t ppid, const void *data, size_t length) {
  if (!is_live(sctp) || !sctp->up) return -1;
  static const uint8_t kEmptyMarker = 0;
  if (length == 0) {
    data = &kEmptyMarker;
    length = 1;
    ppid = ppid == kPpidString ? kPpidStringEmpty : kPpidBinaryEmpty;
  }
  struct sctp_sndinfo info;
  memset(&info, 0, sizeof info);
  info.snd_sid = stream;
  info.snd_flags = SCTP_EOR;
  info.snd_ppid = htonl(ppid);
  // SCTP takes a message only whole: one above the buffer's size gets room for itself on top of
  // the usual size, so that it goes in as soon as the buffer is no fuller than usual.
  const bool oversized = length > sctp->send_buffer;
  if (oversized) set_send_buffer(sctp, sctp->send_buffer + length);
  ssize_t n = usrsctp_sendv(sctp->sock, data, length, nullptr, 0, &info, (socklen_t)sizeof info, SCTP_SENDV_SNDINFO, 0);
  int error = errno;
  if (oversized) set_send_buffer(sctp, sctp->send_buffer);
  sctp_deliver(sctp);
  if (n >= 0) return 0;
  if (error == EWOULDBLOCK || error == EAGAIN) {
    // The window may have grown since the timer last looked.
    if (is_live(sctp)) follow_congestion_window(sctp);
    return 1;
  }
  we_log(WEBRTC_LOG_WARNING, "sctp: send on stream %u failed (errno %d)", (unsigned)stream, error);
  return -1;
}

void sctp_reset_stream(SctpTransport *sctp, uint16_t stream) {
  if (!is_live(sctp) || !sctp->up) return;
  uint8_t storage[sizeof(struct sctp_reset_streams) + sizeof(uint16_t)];
  memset(storage, 0, sizeof storage);
  auto *reset = reinterpret_cast<struct sctp_reset_streams *>(storage);
  reset->srs_assoc_id = SCTP_ALL_ASSOC;
  reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  reset->srs_number_streams = 1;
  reset->srs_stream_list[0] = stream;
  if (usrsctp_setsockopt(sctp->sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, reset, (socklen_t)sizeof storage) != 0)
    we_log(WEBRTC_LOG_WARNING, "sctp: reset of stream %u refused (errno %d)", (unsigned)stream, errno);
  sctp_deliver(sctp);
}

void sctp_close(SctpTransport *sctp) {
  if (!sctp->sock) return;
  usrsctp_close(sctp->sock);
  usrsctp_deregister_address(sctp);
  g_live.erase(sctp);
  sctp->sock = nullptr;
  sctp->up = false;
  sctp->queued.clear();
  sctp->delivering = false;
  sctp->events = SctpEvents();
  usrsctp_release();
}

uint32_t sctp_rtt_ms(SctpTransport *sctp) {
  struct sctp_status status;
  if (!is_live(sctp) || !read_status(sctp, &status)) return 0;
  return status.sstat_primary.spinfo_srtt;
}

void sctp_set_stream_priority(SctpTransport *sctp, uint16_t stream, uint16_t priority) {
  if (!is_live(sctp)) return;
  struct sctp_stream_value value = {SCTP_FUTURE_ASSOC, stream, priority};
  if (!set_option(sctp->sock, IPPROTO_SCTP, SCTP_SS_VALUE, value))
    we_log(WEBRTC_LOG_WARNING, "sctp: priority of stream %u not set (errno %d)", (unsigned)stream, errno);
}

size_t sctp_buffered_bytes(SctpTransport *sctp) {
  SctpSendBufferUse use;
  memset(&use, 0, sizeof use);
  struct sctp_status status;
  if (!is_live(sctp) || !get_option(sctp->sock, IPPROTO_SCTP, kSctpGetSendBufferUse, &use) ||
      !read_status(sctp, &status))
    return 0;
  // The chunk headers of sent chunks come off exactly; those of the few chunks made but not yet
  // sent (at most a congestion window's worth) stay in, a slight over-count while sending.
  const size_t headers = (size_t)status.sstat_unackdata * kDataChunkHeader;
  return use.total_send > headers ? use.total_send - headers : 0;
}

void sctp_deliver(SctpTransport *sctp) {
  // A callback may close the transport (clearing the queue) or queue more events, which the
  // running delivery picks up in order.
  if (sctp->delivering) return;
  sctp->delivering = true;
  while (is_live(sctp) && !sctp->queued.empty()) {
    std::vector<std::function<void()>> batch;
    batch.swap(sctp->queued);
    for (auto &event : batch) {
      if (!is_live(sctp)) return;
      event();
    }
  }
  sctp->delivering = false;
}
