// Datagrams to the selected pair's peer, sent straight on the pair's own UDP socket in batches:
// one platform batch send per loop iteration (on Linux one sendmmsg, with runs of equal-sized
// datagrams sent as one segmented send), instead of one send per datagram through libnice. A bulk
// transfer is one SCTP packet per datagram, so the per-call cost of the socket layer is most of
// the engine's time otherwise. Used only where libnice adds nothing to the datagram (a UDP pair
// whose local side is not a relay). Loop thread only.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <vector>

#include "platform/net_udp.h"

struct UdpBatch {
  SA_socket socket = SA_INVALID_SOCKET;  // SA_INVALID_SOCKET while detached
  NetAddr to{};
  // Asked before each send: the socket's owner may close it while the batch is attached, and its
  // number may then belong to another socket.
  std::function<bool()> socket_open;
  std::vector<uint8_t> bytes;      // queued datagrams, back to back
  std::vector<uint32_t> lengths;   // their sizes, in order
  bool flush_scheduled = false;
  uint64_t datagrams_sent = 0;
  uint64_t datagrams_dropped = 0;  // the socket refused them (full or failed): lost, as UDP may lose
};

// Sends from now on to `to` on socket while socket_open says it is open (the function is kept
// until detached); false when the socket or the address is missing.
bool udp_batch_attach(UdpBatch *batch, SA_socket socket, const NetAddr &to, std::function<bool()> socket_open);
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
