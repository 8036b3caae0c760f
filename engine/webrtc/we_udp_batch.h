// Datagrams to the selected pair's peer, sent straight on the pair's own UDP socket in batches:
// one sendmmsg per loop iteration, with runs of equal-sized datagrams handed to the kernel as one
// segmented send (UDP_SEGMENT), instead of one sendmsg per datagram through libnice. A bulk
// transfer is one SCTP packet per datagram, so the per-call cost of the socket layer is most of
// the engine's time otherwise. Used only where libnice adds nothing to the datagram (a UDP pair
// whose local side is not a relay). Loop thread only.
#pragma once
#include <gio/gio.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <vector>

struct UdpBatch {
  GSocket *socket = nullptr;  // a reference of ours; nullptr while detached
  struct sockaddr_storage to;
  socklen_t to_length = 0;
  std::vector<uint8_t> bytes;      // queued datagrams, back to back
  std::vector<uint32_t> lengths;   // their sizes, in order
  bool flush_scheduled = false;
  uint64_t datagrams_sent = 0;
  uint64_t datagrams_dropped = 0;  // the socket refused them (full or failed): lost, as UDP may lose
};

// Sends from now on to `to` on socket (a reference is taken); false when the address does not fit.
bool udp_batch_attach(UdpBatch *batch, GSocket *socket, const struct sockaddr *to, socklen_t to_length);
// Sends what is queued, then stops using the socket.
void udp_batch_detach(UdpBatch *batch);
bool udp_batch_attached(const UdpBatch *batch);
// Queues one datagram (copied); it leaves at the end of the loop's current iteration at the
// latest. The length queued, or -1 when detached or the datagram is empty or too large.
int udp_batch_queue(UdpBatch *batch, const void *data, size_t length);
// Sends everything queued now.
void udp_batch_flush(UdpBatch *batch);
// Sends what every batch has queued now (at the end of a call from the application, so that
// what it sent is on its way when the call returns).
void udp_batch_flush_pending(void);
