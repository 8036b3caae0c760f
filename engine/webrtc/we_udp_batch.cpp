#include "engine/webrtc/we_udp_batch.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <string.h>

#include <algorithm>

#include "engine/webrtc/we_log.h"
#include "engine/webrtc/we_loop.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

// The kernel's limits for one segmented send: at most 64 segments, and the whole must fit one
// UDP datagram (65507 bytes of payload).
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;
// A batch is sent at once when it grows this long, so that it never holds much.
constexpr size_t kMaxQueuedDatagrams = 256;
constexpr size_t kMaxDatagramBytes = 65507;

// On the loop thread only.
std::vector<UdpBatch *> g_pending;  // batches with datagrams queued and a flush to come
bool g_flush_scheduled = false;
bool g_segmentation_refused = false;  // the kernel or the path refused UDP_SEGMENT once

}  // namespace

void udp_batch_flush_pending(void) {
  std::vector<UdpBatch *> batches;
  batches.swap(g_pending);
  for (UdpBatch *batch : batches) {
    batch->flush_scheduled = false;
    udp_batch_flush(batch);
  }
}

namespace {

void schedule_flush(UdpBatch *batch) {
  if (batch->flush_scheduled) return;
  batch->flush_scheduled = true;
  g_pending.push_back(batch);
  if (g_flush_scheduled) return;
  g_flush_scheduled = loop_add_urgent([] {
    g_flush_scheduled = false;
    udp_batch_flush_pending();
  }) != 0;
  // Without the loop there is no later: send now rather than hold the datagram.
  if (!g_flush_scheduled) udp_batch_flush_pending();
}

// One send of the kernel: a run of datagrams of one size (the last may be shorter), contiguous
// in the batch's bytes, or a single datagram.
struct Group {
  size_t first, count, offset, bytes;
};

std::vector<Group> make_groups(const UdpBatch *batch, bool segment) {
  std::vector<Group> groups;
  const std::vector<uint32_t> &lengths = batch->lengths;
  size_t offset = 0;
  for (size_t i = 0; i < lengths.size();) {
    Group g{i, 1, offset, lengths[i]};
    size_t segment_size = lengths[i];
    bool ended = false;  // a shorter datagram ends a run
    while (segment && !ended && g.first + g.count < lengths.size() && g.count < kMaxSegments) {
      size_t next = lengths[g.first + g.count];
      if (next > segment_size || g.bytes + next > kMaxSegmentedBytes) break;
      ended = next < segment_size;
      g.bytes += next;
      g.count++;
    }
    groups.push_back(g);
    offset += g.bytes;
    i += g.count;
  }
  return groups;
}

// Sends the groups in as few calls as the kernel takes them; the number of datagrams it took.
// *segmentation_failed: the kernel refused a segmented send (nothing of it was sent).
size_t send_groups(UdpBatch *batch, const std::vector<Group> &groups, bool *segmentation_failed) {
  int fd = g_socket_get_fd(batch->socket);
  std::vector<struct mmsghdr> messages(groups.size());
  std::vector<struct iovec> parts(groups.size());
  constexpr size_t kControlBytes = CMSG_SPACE(sizeof(uint16_t));
  std::vector<uint8_t> controls(groups.size() * kControlBytes, 0);
  for (size_t i = 0; i < groups.size(); i++) {
    const Group &g = groups[i];
    parts[i].iov_base = batch->bytes.data() + g.offset;
    parts[i].iov_len = g.bytes;
    struct msghdr &m = messages[i].msg_hdr;
    memset(&m, 0, sizeof m);
    m.msg_name = &batch->to;
    m.msg_namelen = batch->to_length;
    m.msg_iov = &parts[i];
    m.msg_iovlen = 1;
    if (g.count < 2) continue;
    m.msg_control = controls.data() + i * kControlBytes;
    m.msg_controllen = kControlBytes;
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t segment_size = (uint16_t)batch->lengths[g.first];
    memcpy(CMSG_DATA(c), &segment_size, sizeof segment_size);
  }
  size_t done = 0, datagrams = 0;
  while (done < groups.size()) {
    int n = sendmmsg(fd, messages.data() + done, (unsigned)(groups.size() - done), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *segmentation_failed = groups[done].count > 1 && errno != EAGAIN && errno != EWOULDBLOCK;
      break;
    }
    for (int i = 0; i < n; i++) datagrams += groups[done + (size_t)i].count;
    done += (size_t)n;
  }
  return datagrams;
}

// Forgets the first count datagrams (sent already).
void drop_front(UdpBatch *batch, size_t count) {
  size_t bytes = 0;
  for (size_t i = 0; i < count; i++) bytes += batch->lengths[i];
  batch->bytes.erase(batch->bytes.begin(), batch->bytes.begin() + (ptrdiff_t)bytes);
  batch->lengths.erase(batch->lengths.begin(), batch->lengths.begin() + (ptrdiff_t)count);
}

}  // namespace

bool udp_batch_attach(UdpBatch *batch, GSocket *socket, const struct sockaddr *to, socklen_t to_length) {
  if (!socket || to_length > sizeof batch->to) return false;
  udp_batch_detach(batch);
  memcpy(&batch->to, to, to_length);
  batch->to_length = to_length;
  batch->socket = G_SOCKET(g_object_ref(socket));
  return true;
}

void udp_batch_detach(UdpBatch *batch) {
  if (!batch->socket) return;
  udp_batch_flush(batch);
  g_pending.erase(std::remove(g_pending.begin(), g_pending.end(), batch), g_pending.end());
  batch->flush_scheduled = false;
  g_object_unref(batch->socket);
  batch->socket = nullptr;
}

bool udp_batch_attached(const UdpBatch *batch) { return batch->socket != nullptr; }

int udp_batch_queue(UdpBatch *batch, const void *data, size_t length) {
  if (!batch->socket || length == 0 || length > kMaxDatagramBytes) return -1;
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  batch->bytes.insert(batch->bytes.end(), bytes, bytes + length);
  batch->lengths.push_back((uint32_t)length);
  if (batch->lengths.size() >= kMaxQueuedDatagrams) udp_batch_flush(batch);
  else schedule_flush(batch);
  return (int)length;
}

void udp_batch_flush(UdpBatch *batch) {
  if (batch->lengths.empty()) return;
  size_t queued = batch->lengths.size(), sent = 0;
  // libnice closes the socket when it gives the pair up; what is queued then is lost.
  if (batch->socket && !g_socket_is_closed(batch->socket)) {
    bool segmentation_failed = false;
    sent = send_groups(batch, make_groups(batch, !g_segmentation_refused), &segmentation_failed);
    if (segmentation_failed) {
      g_segmentation_refused = true;
      we_log(WEBRTC_LOG_INFO, "udp: segmented sends refused; datagrams go one by one from now on");
      drop_front(batch, sent);
      sent += send_groups(batch, make_groups(batch, false), &segmentation_failed);
    }
  }
  batch->datagrams_sent += sent;
  batch->datagrams_dropped += queued - sent;
  batch->bytes.clear();
  batch->lengths.clear();
}
