// Addresses and UDP for the real-time engine: an address value type, datagram sockets with
// batch send and receive, non-blocking TCP connects, the host's interface addresses, a readiness
// wait over many sockets and a wake-up handle. The engine's portable code sees only these; the
// system calls behind them (sendmmsg/recvmmsg with UDP_SEGMENT on Linux, Winsock on Windows) stay
// in the per-system files.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "platform/net_basic.h"

// An IPv4 or IPv6 address with a port. Plain data: zero-initialise it (NetAddr a{}) for "none".
struct NetAddr {
  uint8_t family;     // 0 none, 4 or 6
  uint8_t bytes[16];  // the address in network order; IPv4 uses the first 4 bytes, the rest are 0
  uint16_t port;      // host order
};

// Equality and a total order over family, address bytes and port (for maps and sorting).
bool operator==(const NetAddr &a, const NetAddr &b);
bool operator!=(const NetAddr &a, const NetAddr &b);
bool operator<(const NetAddr &a, const NetAddr &b);
// The same address, whatever the ports.
bool net_addr_same_host(const NetAddr &a, const NetAddr &b);

NetAddr net_addr_v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);
// The unspecified address ("0.0.0.0" / "::") of a family (4 or 6), for binding to any address.
NetAddr net_addr_any(uint8_t family, uint16_t port);

// "1.2.3.4:5" and "[::1]:5"; "" for family 0.
std::string net_addr_to_text(const NetAddr &a);
// The address alone: "1.2.3.4", "::1"; "" for family 0.
std::string net_addr_host_text(const NetAddr &a);
// Parses "1.2.3.4:5", "[::1]:5", or an address alone ("1.2.3.4", "::1", "[::1]") with port 0.
// IPv6 zone suffixes ("%eth0") are refused. false (and *out untouched) when text is not one of these.
bool net_addr_from_text(const char *text, NetAddr *out);

bool net_addr_is_loopback(const NetAddr &a);    // 127.0.0.0/8, ::1
bool net_addr_is_link_local(const NetAddr &a);  // 169.254.0.0/16, fe80::/10
bool net_addr_is_any(const NetAddr &a);         // 0.0.0.0, ::

// The system's socket address structures (struct sockaddr_in / sockaddr_in6), for code that
// holds one from elsewhere. from: false when the family is neither. to: the length written
// into storage (at least 28 bytes), 0 when the address has no family or does not fit.
bool net_addr_from_sockaddr(const void *sockaddr, NetAddr *out);
unsigned net_addr_to_sockaddr(const NetAddr &a, void *storage, unsigned capacity);

// ---- UDP sockets ----
// Every socket here is non-blocking and not inherited by child processes. Calls return the
// platform's error numbers (SA_E* in net_errors.h) negated; SA_EWOULDBLOCK (negated) means
// nothing could be sent or nothing waits.

// Opens a UDP socket of bind_addr's family bound to bind_addr (port 0: any port). IPv6 sockets
// are IPv6-only. 0 and *out, or the negated error number.
int net_udp_open(const NetAddr &bind_addr, SA_socket *out);
// The address the socket is bound to; 0 or the negated error number.
int net_udp_local_addr(SA_socket sock, NetAddr *out);
// Asks for socket buffers of these sizes (0 leaves one as it is); the system may give less.
// 0 or the negated error number.
int net_udp_set_buffers(SA_socket sock, int receive_bytes, int send_bytes);
// One datagram: its length, or the negated error number.
int net_udp_send_to(SA_socket sock, const void *data, size_t len, const NetAddr &to);
// One waiting datagram into buf: its length (a longer datagram is cut to cap), with its source in
// *from; or the negated error number (-SA_EWOULDBLOCK when none waits).
int net_udp_recv_from(SA_socket sock, void *buf, size_t cap, NetAddr *from);

struct NetDatagram {
  const uint8_t *data;
  size_t len;
};
// Sends datagrams in order to one destination, in as few system calls as the system allows
// (on Linux: sendmmsg, with runs of equal-sized datagrams sent as one segmented send). Returns
// how many of the first datagrams went; when fewer than n, *error holds the negated error
// number of the one that stopped (-SA_EWOULDBLOCK when the socket buffer is full), else 0.
size_t net_udp_send_batch(SA_socket sock, const NetAddr &to, const NetDatagram *datagrams, size_t n,
                          int *error);

struct NetRecvSlot {
  uint8_t *buf;     // in: where the datagram goes
  size_t cap;       // in: its room
  size_t len;       // out: the datagram's length (cut to cap when longer; see truncated)
  NetAddr from;     // out: its source
  bool truncated;   // out: the datagram was longer than cap
};
// Receives up to n waiting datagrams (on Linux in one recvmmsg). How many were received (>= 1),
// or the negated error number (-SA_EWOULDBLOCK when none waits).
int net_udp_recv_batch(SA_socket sock, NetRecvSlot *slots, size_t n);

// ---- TCP ----
// Starts a non-blocking connect to `to` on a new TCP socket of its family (Nagle off). 0 when
// connected at once, SA_EINPROGRESS while under way (wait for writability, then
// SA_socket_pending_error), or another error number (and *out is SA_INVALID_SOCKET).
int net_tcp_connect_start(const NetAddr &to, SA_socket *out);

// ---- Interface addresses ----
struct NetInterfaceAddr {
  NetAddr addr;  // port 0
  std::string interface_name;
  bool loopback;
};
// The addresses of the interfaces that are up, IPv4 and IPv6, loopback ones included and marked.
// Link-local IPv6 addresses only when the host has no other non-loopback address.
std::vector<NetInterfaceAddr> net_local_addresses(void);

// ---- Waiting ----
struct NetPollEntry {
  SA_socket sock;
  int flags;  // in: SA_POLL_READ / SA_POLL_WRITE
  int ready;  // out: the conditions that hold (SA_POLL_EXCEPT for errors and hang-ups)
};
// Waits until one of the entries is ready or ms passed (ms < 0: no limit, 0: poll). How many
// entries are ready, 0 on time-out, or the negated error number (-SA_EINTR when a signal cut
// the wait short). Any number of entries.
int net_poll(NetPollEntry *entries, size_t n, int ms);

// A handle another thread can signal to end a net_poll: its socket becomes readable once
// signalled and stays so until drained. Signals before a drain collapse into one.
struct NetWakeup;
NetWakeup *net_wakeup_create(void);  // NULL when the system has no resources left
SA_socket net_wakeup_socket(const NetWakeup *w);
void net_wakeup_signal(NetWakeup *w);  // any thread
void net_wakeup_drain(NetWakeup *w);   // the waiting thread, after its socket became readable
void net_wakeup_destroy(NetWakeup *w);
