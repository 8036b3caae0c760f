// Local TCP endpoints on 127.0.0.1 for socket tests, built on the platform's socket calls.
#pragma once
#include <string.h>

#include "platform/net_addr.h"
#include "platform/net_basic.h"

inline sockaddr_in loopback_address(unsigned short port) {
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A listening socket on a free port of 127.0.0.1.
class LoopbackListener {
 public:
  LoopbackListener() {
    sock_ = SA_tcp_socket();
    addr_ = loopback_address(0);
    socklen_t len = sizeof addr_;
    if (sock_ == SA_INVALID_SOCKET || bind(sock_, reinterpret_cast<sockaddr *>(&addr_), sizeof addr_) != 0 ||
        listen(sock_, 4) != 0 || getsockname(sock_, reinterpret_cast<sockaddr *>(&addr_), &len) != 0) {
      SA_closesocket(sock_);
      sock_ = SA_INVALID_SOCKET;
    }
  }
  ~LoopbackListener() { SA_closesocket(sock_); }
  LoopbackListener(const LoopbackListener &) = delete;
  LoopbackListener &operator=(const LoopbackListener &) = delete;

  bool ok() const { return sock_ != SA_INVALID_SOCKET; }
  sockaddr_in address() const { return addr_; }
  // The next incoming connection, or SA_INVALID_SOCKET.
  SA_socket accept_one() {
    SA_socket s = static_cast<SA_socket>(accept(sock_, nullptr, nullptr));
    return s < 0 ? SA_INVALID_SOCKET : s;
  }

 private:
  SA_socket sock_ = SA_INVALID_SOCKET;
  sockaddr_in addr_;
};

// A connected TCP pair on 127.0.0.1; both ends are SA_INVALID_SOCKET when it could not be made.
struct LoopbackPair {
  SA_socket client = SA_INVALID_SOCKET, server = SA_INVALID_SOCKET;
  LoopbackPair() {
    LoopbackListener listener;
    if (!listener.ok()) return;
    sockaddr_in addr = listener.address();
    client = SA_tcp_socket();
    if (client == SA_INVALID_SOCKET || connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return;
    server = listener.accept_one();
  }
  ~LoopbackPair() {
    SA_closesocket(client);
    SA_closesocket(server);
  }
  LoopbackPair(const LoopbackPair &) = delete;
  LoopbackPair &operator=(const LoopbackPair &) = delete;
};
