// The socket error numbers portable code compares against, under one set of names. Windows
// Sockets has its own numbering (10004, 10035, ...); elsewhere these are the errno values.
#pragma once

#ifdef _WIN32
#define SA_EINTR 10004           // WSAEINTR
#define SA_EBADF 10038           // WSAENOTSOCK: what a closed or foreign handle gives
#define SA_EINVAL 10022          // WSAEINVAL
#define SA_EWOULDBLOCK 10035     // WSAEWOULDBLOCK
#define SA_EAGAIN SA_EWOULDBLOCK  // Windows Sockets has one "try again" code
#define SA_EINPROGRESS 10036     // WSAEINPROGRESS
#define SA_EPIPE 10058           // WSAESHUTDOWN: sending after the connection was shut down
#define SA_ECONNRESET 10054      // WSAECONNRESET
#define SA_ETIMEDOUT 10060       // WSAETIMEDOUT
#define SA_ECONNREFUSED 10061    // WSAECONNREFUSED
#else
#include <errno.h>
#define SA_EINTR EINTR
#define SA_EBADF EBADF
#define SA_EINVAL EINVAL
#define SA_EWOULDBLOCK EWOULDBLOCK
#define SA_EAGAIN EAGAIN
#define SA_EINPROGRESS EINPROGRESS
#define SA_EPIPE EPIPE
#define SA_ECONNRESET ECONNRESET
#define SA_ETIMEDOUT ETIMEDOUT
#define SA_ECONNREFUSED ECONNREFUSED
#endif
