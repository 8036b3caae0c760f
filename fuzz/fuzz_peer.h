// A scripted peer for the fuzz targets that read from a socket: the input bytes are queued on
// one end of a socket pair, then that end stops sending, so the reader sees exactly those bytes
// and then an orderly close. piece 0 queues one stream; piece n > 0 queues records of at most
// n bytes, so each read sees one record and every split of the input is reachable.
#pragma once
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

// true with *reader (the end to read from) and *writer (the peer's end, shut for sending but
// still open, so requests written to *reader have somewhere to go). The caller closes both.
inline bool fuzz_peer_queue(const uint8_t *data, size_t size, int piece, int *reader, int *writer) {
  int sv[2];
  if (socketpair(AF_UNIX, (piece ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC, 0, sv) != 0) return false;
  int big = 8 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  fcntl(sv[0], F_SETFL, O_NONBLOCK);
  size_t step = piece ? static_cast<size_t>(piece) : size;
  for (size_t off = 0; off < size; off += step) {
    size_t n = size - off < step ? size - off : step;
    if (send(sv[0], data + off, n, MSG_NOSIGNAL) < 0) break;  // socket full: the rest is cut
  }
  shutdown(sv[0], SHUT_WR);
  *writer = sv[0];
  *reader = sv[1];
  return true;
}
