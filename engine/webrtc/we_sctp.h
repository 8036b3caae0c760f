// SCTP over DTLS with usrsctp: one association per peer connection on an AF_CONN socket, in
// usrsctp's no-threads mode with its timers driven from the loop (no lock inversions with a
// timer thread of its own). Every event reaches the callbacks on the loop thread, never from
// inside a usrsctp call, so a callback may send, reset or close.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

struct socket;

struct SctpEvents {
  std::function<int(const uint8_t *packet, size_t length)> send;  // one packet into DTLS; <0 fails
  std::function<void()> on_up;
  std::function<void(bool by_peer)> on_down;  // by_peer: the association was shut down or aborted
  std::function<void(uint16_t stream, uint32_t ppid, std::string &&message)> on_message;
  std::function<void(uint16_t stream)> on_incoming_reset;
  std::function<void()> on_writable;  // everything sent was acknowledged
};

struct SctpTransport {
  struct socket *sock = nullptr;
  SctpEvents events;
  uint64_t max_incoming = 0;                  // largest message taken from the peer
  std::map<uint16_t, std::string> partial;    // stream -> message arriving in pieces
  std::map<uint16_t, bool> discarding;        // stream -> dropping an over-long message
  std::vector<std::function<void()>> queued;  // events noticed inside usrsctp, not yet delivered
  size_t min_send_buffer = 0;  // the send buffer never shrinks below this
  size_t send_buffer = 0;      // the send buffer's size in force (SO_SNDBUF)
  bool up = false;
  bool delivering = false;  // sctp_deliver is running (a callback sent or reset)
};

// Opens the association towards remote_port (both sides connect; SCTP resolves the collision).
// The send buffer follows the congestion window (twice it, at least min_send_buffer), so that
// what waits in SCTP is about one round trip; max_incoming bounds a received message.
bool sctp_start(SctpTransport *sctp, uint16_t local_port, uint16_t remote_port, size_t min_send_buffer,
                uint64_t max_incoming, SctpEvents events);
// One decrypted DTLS record from the peer.
void sctp_input(SctpTransport *sctp, const uint8_t *packet, size_t length);
// Sends one whole message: 0 sent, 1 no room now (retry after more is acknowledged), -1 failed.
// A message larger than the send buffer goes in once the buffer holds no more than its size.
// An empty message goes out as one zero byte with its "empty" ppid (RFC 8831).
int sctp_send(SctpTransport *sctp, uint16_t stream, uint32_t ppid, const void *data, size_t length);
// Scheduling priority of an outgoing stream: SCTP moves queued messages of a lower value first.
void sctp_set_stream_priority(SctpTransport *sctp, uint16_t stream, uint16_t priority);
// Message bytes SCTP holds, queued or sent and not yet acknowledged; 0 when not started.
size_t sctp_buffered_bytes(SctpTransport *sctp);
// Resets our outgoing stream (the peer learns the channel closed).
void sctp_reset_stream(SctpTransport *sctp, uint16_t stream);
// Aborts the association and frees the socket; no event follows. Safe when never started.
void sctp_close(SctpTransport *sctp);
// Smoothed round-trip time of the primary path in ms; 0 when unknown.
uint32_t sctp_rtt_ms(SctpTransport *sctp);
// Delivers events noticed inside usrsctp; called after each usrsctp call that may produce them.
void sctp_deliver(SctpTransport *sctp);
