// Socket readiness helpers. Sockets are the platform's descriptors; error numbers are the
// platform's, exposed through the SA_E* names so portable code never spells errno or WSA codes.
#pragma once
#include <errno.h>

typedef int SA_socket;
#define SA_INVALID_SOCKET (-1)

// Windows Sockets codes 10036, 10035, 10061, 10054 and 10060 map to these POSIX numbers.
#define SA_EINPROGRESS EINPROGRESS
#define SA_EWOULDBLOCK EWOULDBLOCK
#define SA_ECONNREFUSED ECONNREFUSED
#define SA_ECONNRESET ECONNRESET
#define SA_ETIMEDOUT ETIMEDOUT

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
