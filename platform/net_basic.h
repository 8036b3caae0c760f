// Sockets and their readiness waits. Sockets are the platform's handles; error numbers are the
// platform's (errno values, or Windows Sockets codes), exposed through the SA_E* names so
// portable code never spells errno or WSA codes.
#pragma once
#include <stddef.h>

#include "platform/net_errors.h"

// Windows socket handles are kernel handles, whose values fit in 32 bits (mbedTLS's socket
// layer relies on the same); one integer type keeps the portable code alike on both systems.
typedef int SA_socket;
#define SA_INVALID_SOCKET (-1)

enum { SA_POLL_READ = 1, SA_POLL_WRITE = 2, SA_POLL_EXCEPT = 4 };

// Waits until one of the conditions in *flags holds. ms < 0 waits without limit, 0 polls.
// 1: *flags is replaced by the conditions that hold; 0: time-out, *flags = 0;
// negative: the wait failed (minus the error number), *flags = 0.
int SA_pollfd(SA_socket sock, int *flags, int ms);
// Waits until one of n sockets (at most SA_POLL_MANY_MAX) holds one of the conditions in flags.
// ready[i] receives the conditions that hold on socks[i]. Returns how many sockets are ready,
// 0 on time-out, or the negative error number (-EINTR when a signal cut the wait short).
#define SA_POLL_MANY_MAX 16
int SA_poll_many(const SA_socket *socks, int n, int flags, int *ready, int ms);
// Waits up to ms (negative: no limit) for readability; an interrupted wait goes on for what is
// left of ms. 1 readable, 0 time-out, negative error.
int SA_wait_timed(SA_socket sock, int ms);
// As SA_wait_timed, for writability: 1 writable, 0 time-out, negative error.
int SA_wait_timed_w(SA_socket sock, int ms);
// Switches non-blocking mode on (nonzero) or off; 0 on success, -1 on failure. The two names
// are the same call (older modules use the second).
int SA_SocketSetNBlk(SA_socket sock, int on);
int SA_setnblk(SA_socket sock, int on);
// The error number of the last failed socket call on this thread.
int SA_socket_errno(void);
// Closes the socket; SA_INVALID_SOCKET is ignored. The handle must not be used afterwards.
void SA_closesocket(SA_socket sock);

// A new IPv4 TCP socket, not inherited by child processes; SA_INVALID_SOCKET on failure (the
// reason in SA_socket_errno). Where the socket layer needs a start-up call, the first socket
// makes it, once per process.
SA_socket SA_tcp_socket(void);
// Connects a blocking socket, waiting at most ms (> 0). 0 when connected; otherwise the error
// number, SA_EINPROGRESS when the time ran out. The socket stays blocking.
int SA_connect_timed(SA_socket sock, const void *addr, unsigned addr_len, int ms);
// Bounds every later blocking send and receive on the socket to ms and turns Nagle's
// algorithm off. 0 on success, -1 on failure.
int SA_socket_set_io_limits(SA_socket sock, int ms);
// The pending error of a non-blocking connect that became ready: 0 when connected.
int SA_socket_pending_error(SA_socket sock);
// One send or receive of at most len bytes: the count moved (0 from SA_recv at the peer's
// end), or -1 with the reason in SA_socket_errno. A peer that went away gives an error, never
// a signal.
int SA_send(SA_socket sock, const void *data, size_t len);
int SA_recv(SA_socket sock, void *buf, size_t len);
