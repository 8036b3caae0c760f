#include "engine/webrtc/we_udp_batch.h"

#include <algorithm>

#include "engine/webrtc/we_loop.h"

namespace {

// A batch is sent at once when it grows this long, so that it never holds much.
constexpr size_t kMaxQueuedDatagrams = 256;
constexpr size_t kMaxDatagramBytes = 65507;

// On the loop thread only.
std::vector<UdpBatch *> g_pending;  // batches with datagrams queued and a flush to come
bool g_flush_scheduled = false;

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

}  // namespace

bool udp_batch_attach(UdpBatch *batch, SA_socket socket, const NetAddr &to, std::function<bool()> socket_open) {
  if (socket == SA_INVALID_SOCKET || to.family == 0) return false;
  udp_batch_detach(batch);
  batch->socket = socket;
  batch->to = to;
  batch->socket_open = std::move(socket_open);
  return true;
}

void udp_batch_detach(UdpBatch *batch) {
  if (batch->socket == SA_INVALID_SOCKET) return;
  udp_batch_flush(batch);
  g_pending.erase(std::remove(g_pending.begin(), g_pending.end(), batch), g_pending.end());
  batch->flush_scheduled = false;
  batch->socket = SA_INVALID_SOCKET;
  batch->socket_open = nullptr;
}

bool udp_batch_attached(const UdpBatch *batch) { return batch->socket != SA_INVALID_SOCKET; }

int udp_batch_queue(UdpBatch *batch, const void *data, size_t length) {
  if (batch->socket == SA_INVALID_SOCKET || length == 0 || length > kMaxDatagramBytes) return -1;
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
  // What is queued when the socket's owner closed it is lost.
  if (batch->socket != SA_INVALID_SOCKET && (!batch->socket_open || batch->socket_open())) {
    std::vector<NetDatagram> datagrams(queued);
    size_t offset = 0;
    for (size_t i = 0; i < queued; i++) {
      datagrams[i] = NetDatagram{batch->bytes.data() + offset, batch->lengths[i]};
      offset += batch->lengths[i];
    }
    int error = 0;
    sent = net_udp_send_batch(batch->socket, batch->to, datagrams.data(), queued, &error);
  }
  batch->datagrams_sent += sent;
  batch->datagrams_dropped += queued - sent;
  batch->bytes.clear();
  batch->lengths.clear();
}
