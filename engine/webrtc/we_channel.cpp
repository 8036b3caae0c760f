// Data channels: ordered reliable channels, one binary message per send, a bounded queue of
// whole messages for when SCTP has no room, and delivery of received messages as notes. Queued
// messages go to SCTP by class, urgent channels first, and SCTP's scheduler serves their streams
// in the same order, so audio and commands never wait behind queued video.
#include <algorithm>
#include <set>

#include "engine/webrtc/we_dcep.h"
#include "engine/webrtc/we_log.h"
#include "engine/webrtc/we_peer.h"

namespace {

// On the loop thread only.
std::set<webrtc_data_channel *> g_live_channels;
size_t g_send_bound = 4u * 1024 * 1024;

// Hands one message of dc to SCTP (as sctp_send) and books it to dc once taken. What SCTP
// acknowledged before is settled first, so that it is not taken off the new message.
int hand_to_sctp(webrtc_data_channel *dc, const void *data, size_t size) {
  webrtc_peer_connection *pc = dc->pc;
  backlog_settle(&pc->sctp_backlog, sctp_buffered_bytes(&pc->sctp));
  int rc = sctp_send(&pc->sctp, dc->stream, kPpidBinary, data, size);
  if (rc == 0) backlog_add(&pc->sctp_backlog, dc->serial, dc->send_class, size);
  return rc;
}

// Sends the head of dc's queue: true when it went out (or was dropped as undeliverable).
bool send_head(webrtc_data_channel *dc) {
  std::string &head = dc->unsent.front();
  int rc = hand_to_sctp(dc, head.data(), head.size());
  if (rc == 1) return false;
  if (rc < 0)
    we_log(WEBRTC_LOG_ERROR, "channel \"%s\": message of %zu bytes lost (association failed)",
           peer_text(dc->label).text, head.size());
  dc->unsent_bytes -= head.size();
  if (rc == 0) {
    dc->bytes_sent += head.size();
    dc->messages_sent++;
  }
  dc->unsent.pop_front();
  return true;
}

void fill_receive_info(webrtc_data_channel *dc, size_t size, webrtc_recv_info *info) {
  *info = webrtc_recv_info();
  info->dci = dc->stream;
  info->payload = (uint32_t)size;
  info->sndbuf = (uint32_t)std::min(dc_buffered_amount(dc), (size_t)UINT32_MAX);
  info->rtt = sctp_rtt_ms(&dc->pc->sctp);
}

// Moves queued messages of classes up to last into SCTP while it has room: class by class, most
// urgent first; within a class round by round, one message per channel, so that no channel
// starves the others. When SCTP has no room a less urgent class waits.
void flush_classes(webrtc_peer_connection *pc, SendClass last) {
  if (!pc->sctp.up) return;
  if (std::all_of(pc->channels.begin(), pc->channels.end(), [](webrtc_data_channel *dc) { return dc->unsent.empty(); }))
    return;
  for (int send_class = 0; send_class <= last; send_class++) {
    bool progress = true;
    while (progress) {
      progress = false;
      std::vector<webrtc_data_channel *> channels = pc->channels;
      for (webrtc_data_channel *dc : channels) {
        if (!dc_is_live(dc) || dc->send_class != send_class || dc->unsent.empty()) continue;
        if (!send_head(dc)) return;
        progress = true;
      }
    }
  }
}

}  // namespace

void dc_set_send_bound(size_t bytes) {
  if (bytes) g_send_bound = bytes;
}

bool dc_is_live(webrtc_data_channel *dc) { return dc && g_live_channels.count(dc) != 0; }

webrtc_data_channel *dc_add(webrtc_peer_connection *pc, const std::string &label, uint16_t stream) {
  auto *dc = new webrtc_data_channel();
  dc->pc = pc;
  dc->serial = pc->next_channel_serial++;
  dc->label = label;
  dc->stream = stream;
  pc->channels.push_back(dc);
  g_live_channels.insert(dc);
  sctp_set_stream_priority(&pc->sctp, stream, dc->send_class);
  we_log(WEBRTC_LOG_INFO, "pc %llu: channel \"%s\" on stream %u", (unsigned long long)pc->log_id, peer_text(label).text,
         (unsigned)stream);
  return dc;
}

webrtc_data_channel *dc_find_stream(webrtc_peer_connection *pc, uint16_t stream) {
  for (webrtc_data_channel *dc : pc->channels)
    if (dc->stream == stream) return dc;
  return nullptr;
}

void dc_close(webrtc_data_channel *dc) {
  if (!dc_is_live(dc)) return;
  g_live_channels.erase(dc);
  webrtc_peer_connection *pc = dc->pc;
  auto &list = pc->channels;
  for (auto i = list.begin(); i != list.end(); ++i)
    if (*i == dc) {
      list.erase(i);
      break;
    }
  if (!dc->remote_closed) sctp_reset_stream(&pc->sctp, dc->stream);
  backlog_forget(&pc->sctp_backlog, dc->serial);
  if (!dc->unsent.empty())
    we_log(WEBRTC_LOG_WARNING, "channel \"%s\": closed with %zu bytes unsent", peer_text(dc->label).text,
           dc->unsent_bytes);
  delete dc;
}

int dc_send(webrtc_data_channel *dc, const void *data, size_t size, SendClass send_class) {
  webrtc_peer_connection *pc = dc->pc;
  uint64_t limit = pc->peer_max_message ? pc->peer_max_message : kMaxMessageSize;
  const char *refusal = nullptr;
  if (dc->remote_closed) refusal = "channel closed by the peer";
  else if (!pc->sctp.up) refusal = "association not up";
  else if (size > limit) refusal = "message above the peer's max-message-size";
  // One message of any allowed size fits an empty queue; beyond that the bound holds.
  else if (dc->unsent_bytes && dc->unsent_bytes + size > g_send_bound) refusal = "send queue full";
  if (refusal) {
    we_log(WEBRTC_LOG_WARNING, "channel \"%s\": send of %zu bytes refused: %s (limit %llu)", peer_text(dc->label).text,
           size, refusal, (unsigned long long)limit);
    return -1;
  }
  if (send_class < dc->send_class) {
    dc->send_class = send_class;
    sctp_set_stream_priority(&pc->sctp, dc->stream, send_class);
  }
  // What waits in queues of this class or a more urgent one goes first, then this message
  // straight to SCTP if its channel has nothing waiting; less urgent queues wait for it.
  flush_classes(pc, dc->send_class);
  if (dc->unsent.empty()) {
    int rc = hand_to_sctp(dc, data, size);
    if (rc < 0) return -1;
    if (rc == 0) {
      dc->bytes_sent += size;
      dc->messages_sent++;
      return (int)size;
    }
  }
  // Copied only when it has to wait: SCTP took everything else from the caller's buffer.
  dc->unsent.emplace_back(static_cast<const char *>(data), size);
  dc->unsent_bytes += size;
  return (int)size;
}

void dc_receive(webrtc_data_channel *dc, uint32_t ppid, std::string &&message) {
  if (ppid == kPpidStringEmpty || ppid == kPpidBinaryEmpty) message.clear();
  else if (ppid != kPpidBinary && ppid != kPpidString) {
    we_log(WEBRTC_LOG_WARNING, "channel \"%s\": message with ppid %u dropped", peer_text(dc->label).text,
           (unsigned)ppid);
    return;
  }
  dc->bytes_received += message.size();
  dc->messages_received++;
  webrtc_peer_connection *pc = dc->pc;
  uint64_t serial = dc->serial;
  pc_note(pc, [pc, serial, message = std::move(message)] {
    webrtc_data_channel *target = nullptr;
    for (webrtc_data_channel *c : pc->channels)
      if (c->serial == serial) target = c;
    if (!target) return;  // closed before its message was delivered
    if (target->extended) {
      webrtc_recv_info info;
      fill_receive_info(target, message.size(), &info);
      target->extended(target->extended_user, 0, 0, 0, message.data(), (int32_t)message.size(), &info);
    } else if (target->plain.callback) {
      target->plain.callback(target->plain.user, message.data(), (int32_t)message.size());
    } else {
      we_log(WEBRTC_LOG_WARNING, "channel \"%s\": message of %zu bytes without a callback dropped",
             peer_text(target->label).text, message.size());
    }
  });
}

size_t dc_buffered_amount(webrtc_data_channel *dc) {
  webrtc_peer_connection *pc = dc->pc;
  backlog_settle(&pc->sctp_backlog, sctp_buffered_bytes(&pc->sctp));
  return dc->unsent_bytes + backlog_of(pc->sctp_backlog, dc->serial);
}

void dc_flush_all(webrtc_peer_connection *pc) { flush_classes(pc, kSendBulk); }
