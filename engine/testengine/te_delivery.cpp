// Channel sends: each is logged, captured in the channel's ring of recent messages and, on a
// paired channel, delivered whole to the peer channel on the worker thread.
#include <string.h>

#include <algorithm>

#include "engine/testengine/te_registry.h"

namespace te {

namespace {

// The message a send carries: the vector concatenated, or the plain buffer. False for a
// malformed request (negative lengths, missing data), which no engine would send.
bool gather(const webrtc_iovec *iov, int count, const void *data, int32_t length, std::string *out) {
  if (!iov) {
    if (length < 0 || (length > 0 && !data)) return false;
    if (length > 0) out->assign(static_cast<const char *>(data), (size_t)length);
    return true;
  }
  if (count < 0) return false;
  for (int i = 0; i < count; i++) {
    if (iov[i].length < 0 || (iov[i].length > 0 && !iov[i].data)) return false;
    if (iov[i].length > 0) out->append(static_cast<const char *>(iov[i].data), (size_t)iov[i].length);
  }
  return true;
}

void deliver(webrtc_data_channel *peer, std::shared_ptr<const std::string> bytes, const te_sent_info &sent) {
  webrtc_dc_message_ex_cb ex;
  void *ex_user;
  webrtc_dc_message_registration plain;
  {
    std::lock_guard<std::mutex> lk(E().mu);
    ex = peer->ex;
    ex_user = peer->ex_user;
    plain = peer->plain;
  }
  webrtc_recv_info info;
  memset(&info, 0, sizeof info);
  info.dci = (uint16_t)peer->id;
  info.peer = 1;
  info.payload = (uint32_t)bytes->size();
  info.fid = sent.seq;
  if (ex) {
    ex(ex_user, sent.media, sent.stream, sent.ft, bytes->data(), (int32_t)bytes->size(), &info);
  } else if (plain.callback) {
    plain.callback(plain.user, bytes->data(), (int32_t)bytes->size());
  }
}

}  // namespace

int channel_send(const char *name, const std::string &args, webrtc_data_channel *dc, uint8_t media,
                 uint8_t stream, int32_t ft, const webrtc_iovec *iov, int count, const void *data,
                 int32_t length) {
  record(name, args, dc);
  auto bytes = std::make_shared<std::string>();
  const bool valid = gather(iov, count, data, length, bytes.get());
  int rc = result(name, valid ? (int)bytes->size() : -1);
  if (rc < 0 || !dc || !valid) return rc;
  te_sent_info sent;
  memset(&sent, 0, sizeof sent);
  webrtc_data_channel *peer;
  {
    std::lock_guard<std::mutex> lk(E().mu);
    if (dc->dead) return rc;
    peer = dc->peer;
    // A closed channel at the other end refuses the send, as a real one would.
    if (peer && (peer->closed || peer->dead)) return -1;
    sent.length = (int32_t)bytes->size();
    sent.media = media;
    sent.stream = stream;
    sent.ft = ft;
    sent.seq = ++dc->sent_total;
    dc->sent.push_back({*bytes, sent});
    if (dc->sent.size() > kCaptureDepth) dc->sent.pop_front();
  }
  if (peer) {
    std::shared_ptr<const std::string> message = bytes;
    post_on(peer, [peer, message, sent] { deliver(peer, message, sent); });
  }
  return rc;
}

int sent_message(int dc, int back, te_sent_info *info, void *buffer, int size) {
  std::lock_guard<std::mutex> lk(E().mu);
  auto *d = static_cast<webrtc_data_channel *>(find(TE_DC, dc));
  if (!d || back < 0 || (size_t)back >= d->sent.size()) return -1;
  const SentMessage &m = d->sent[d->sent.size() - 1 - (size_t)back];
  if (info) *info = m.info;
  if (buffer && size > 0) memcpy(buffer, m.bytes.data(), std::min(m.bytes.size(), (size_t)size));
  return (int)m.bytes.size();
}

int sent_count(int dc) {
  std::lock_guard<std::mutex> lk(E().mu);
  auto *d = static_cast<webrtc_data_channel *>(find(TE_DC, dc));
  return d ? (int)d->sent_total : -1;
}

}  // namespace te
