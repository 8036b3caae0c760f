// UDP sockets, batches and non-blocking TCP connects on POSIX sockets. On Linux a batch is one
// sendmmsg / recvmmsg, and runs of equal-sized datagrams go as one segmented send (UDP_SEGMENT):
// a bulk transfer is one datagram per packet, so the per-call cost is most of the sender's time.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#ifdef __linux__
#include <netinet/udp.h>
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#endif

#include "platform/net_addr.h"
#include "platform/net_udp.h"

namespace {
int family_of(const NetAddr &a) { return a.family == 4 ? AF_INET : a.family == 6 ? AF_INET6 : AF_UNSPEC; }

// A non-blocking socket not inherited by child processes; -1 with errno on failure.
int open_socket(int family, int type, int protocol) {
  int s = socket(family, type | SOCK_CLOEXEC, protocol);
  if (s < 0) return -1;
  int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) {
    int saved = errno;
    close(s);
    errno = saved;
    return -1;
  }
  return s;
}
}  // namespace

int net_udp_open(const NetAddr &bind_addr, SA_socket *out) {
  *out = SA_INVALID_SOCKET;
  struct sockaddr_storage ss;
  unsigned len = net_addr_to_sockaddr(bind_addr, &ss, sizeof ss);
  if (!len) return -EAFNOSUPPORT;
  int s = open_socket(family_of(bind_addr), SOCK_DGRAM, IPPROTO_UDP);
  if (s < 0) return -errno;
  int one = 1;
  if (bind_addr.family == 6 && setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    int err = errno;
    close(s);
    return -err;
  }
  if (bind(s, reinterpret_cast<struct sockaddr *>(&ss), len) != 0) {
    int err = errno;
    close(s);
    return -err;
  }
  *out = s;
  return 0;
}

int net_udp_local_addr(SA_socket sock, NetAddr *out) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(sock, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) return -errno;
  return net_addr_from_sockaddr(&ss, out) ? 0 : -EAFNOSUPPORT;
}

int net_udp_set_buffers(SA_socket sock, int receive_bytes, int send_bytes) {
  if (receive_bytes > 0 && setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes) != 0)
    return -errno;
  if (send_bytes > 0 && setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &send_bytes, sizeof send_bytes) != 0) return -errno;
  return 0;
}

int net_udp_send_to(SA_socket sock, const void *data, size_t len, const NetAddr &to) {
  struct sockaddr_storage ss;
  unsigned ss_len = net_addr_to_sockaddr(to, &ss, sizeof ss);
  if (!ss_len) return -EAFNOSUPPORT;
  for (;;) {
    ssize_t n = sendto(sock, data, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<struct sockaddr *>(&ss), ss_len);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -errno;
  }
}

int net_udp_recv_from(SA_socket sock, void *buf, size_t cap, NetAddr *from) {
  struct sockaddr_storage ss;
  for (;;) {
    socklen_t ss_len = sizeof ss;
    ssize_t n = recvfrom(sock, buf, cap, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&ss), &ss_len);
    if (n >= 0) {
      if (!net_addr_from_sockaddr(&ss, from)) *from = NetAddr{};
      return static_cast<int>(n);
    }
    if (errno != EINTR) return -errno;
  }
}

#ifdef __linux__
namespace {
// The kernel's limits for one segmented send: at most 64 segments, and the whole must fit one
// UDP datagram (65507 bytes of payload).
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;
// Once the kernel or the path refused a segmented send, datagrams go one per message from then on.
std::atomic<bool> g_segmentation_refused{false};

// One message of a sendmmsg: a run of datagrams of one size (the last may be shorter), or one.
struct Group {
  size_t first, count;
};

std::vector<Group> make_groups(const NetDatagram *datagrams, size_t n, bool segment) {
  std::vector<Group> groups;
  for (size_t i = 0; i < n;) {
    Group g{i, 1};
    size_t segment_size = datagrams[i].len, bytes = segment_size;
    bool ended = false;  // a shorter datagram ends a run
    while (segment && !ended && g.first + g.count < n && g.count < kMaxSegments) {
      size_t next = datagrams[g.first + g.count].len;
      if (next > segment_size || bytes + next > kMaxSegmentedBytes) break;
      ended = next < segment_size;
      bytes += next;
      g.count++;
    }
    groups.push_back(g);
    i += g.count;
  }
  return groups;
}

// Sends the groups in as few calls as the kernel takes them; the number of datagrams it took.
// *error: the negated errno of the call that stopped, 0 when all went. *segmentation_failed: the
// kernel refused a segmented send for a reason other than a full buffer.
size_t send_groups(int fd, struct sockaddr_storage *to, socklen_t to_len, const NetDatagram *datagrams,
                   const std::vector<Group> &groups, int *error, bool *segmentation_failed) {
  std::vector<struct mmsghdr> messages(groups.size());
  std::vector<struct iovec> parts(groups.empty() ? 0 : groups.back().first + groups.back().count);
  constexpr size_t kControlBytes = CMSG_SPACE(sizeof(uint16_t));
  std::vector<uint8_t> controls(groups.size() * kControlBytes, 0);
  for (size_t i = 0; i < groups.size(); i++) {
    const Group &g = groups[i];
    for (size_t k = 0; k < g.count; k++) {
      parts[g.first + k].iov_base = const_cast<uint8_t *>(datagrams[g.first + k].data);
      parts[g.first + k].iov_len = datagrams[g.first + k].len;
    }
    struct msghdr &m = messages[i].msg_hdr;
    memset(&m, 0, sizeof m);
    m.msg_name = to;
    m.msg_namelen = to_len;
    m.msg_iov = &parts[g.first];
    m.msg_iovlen = g.count;
    if (g.count < 2) continue;
    m.msg_control = controls.data() + i * kControlBytes;
    m.msg_controllen = kControlBytes;
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t segment_size = static_cast<uint16_t>(datagrams[g.first].len);
    memcpy(CMSG_DATA(c), &segment_size, sizeof segment_size);
  }
  size_t done = 0, sent = 0;
  *error = 0;
  while (done < groups.size()) {
    int n = sendmmsg(fd, messages.data() + done, static_cast<unsigned>(groups.size() - done),
                     MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = n < 0 ? -errno : -EIO;
      *segmentation_failed = groups[done].count > 1 && errno != EAGAIN && errno != EWOULDBLOCK;
      break;
    }
    for (int i = 0; i < n; i++) sent += groups[done + static_cast<size_t>(i)].count;
    done += static_cast<size_t>(n);
  }
  return sent;
}
}  // namespace

size_t net_udp_send_batch(SA_socket sock, const NetAddr &to, const NetDatagram *datagrams, size_t n, int *error) {
  *error = 0;
  struct sockaddr_storage ss;
  socklen_t ss_len = net_addr_to_sockaddr(to, &ss, sizeof ss);
  if (!ss_len) {
    *error = n ? -EAFNOSUPPORT : 0;
    return 0;
  }
  bool segmentation_failed = false;
  size_t sent = send_groups(sock, &ss, ss_len, datagrams, make_groups(datagrams, n, !g_segmentation_refused),
                            error, &segmentation_failed);
  if (segmentation_failed) {
    g_segmentation_refused = true;
    sent += send_groups(sock, &ss, ss_len, datagrams + sent, make_groups(datagrams + sent, n - sent, false), error,
                        &segmentation_failed);
  }
  return sent;
}

int net_udp_recv_batch(SA_socket sock, NetRecvSlot *slots, size_t n) {
  if (n == 0) return 0;
  std::vector<struct mmsghdr> messages(n);
  std::vector<struct iovec> parts(n);
  std::vector<struct sockaddr_storage> sources(n);
  for (size_t i = 0; i < n; i++) {
    parts[i].iov_base = slots[i].buf;
    parts[i].iov_len = slots[i].cap;
    struct msghdr &m = messages[i].msg_hdr;
    memset(&m, 0, sizeof m);
    m.msg_name = &sources[i];
    m.msg_namelen = sizeof sources[i];
    m.msg_iov = &parts[i];
    m.msg_iovlen = 1;
  }
  int got;
  do {
    got = recvmmsg(sock, messages.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -errno;
  for (int i = 0; i < got; i++) {
    NetRecvSlot &slot = slots[i];
    slot.truncated = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    slot.len = messages[i].msg_len < slot.cap ? messages[i].msg_len : slot.cap;
    if (!net_addr_from_sockaddr(&sources[i], &slot.from)) slot.from = NetAddr{};
  }
  return got;
}
#else
size_t net_udp_send_batch(SA_socket sock, const NetAddr &to, const NetDatagram *datagrams, size_t n, int *error) {
  *error = 0;
  for (size_t i = 0; i < n; i++) {
    int rc = net_udp_send_to(sock, datagrams[i].data, datagrams[i].len, to);
    if (rc < 0) {
      *error = rc;
      return i;
    }
  }
  return n;
}

int net_udp_recv_batch(SA_socket sock, NetRecvSlot *slots, size_t n) {
  size_t got = 0;
  while (got < n) {
    NetRecvSlot &slot = slots[got];
    struct sockaddr_storage ss;
    struct iovec part = {slot.buf, slot.cap};
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_name = &ss;
    m.msg_namelen = sizeof ss;
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    ssize_t rc = recvmsg(sock, &m, MSG_DONTWAIT);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      if (got == 0) return -errno;
      break;
    }
    slot.truncated = (m.msg_flags & MSG_TRUNC) != 0;
    slot.len = static_cast<size_t>(rc);
    if (!net_addr_from_sockaddr(&ss, &slot.from)) slot.from = NetAddr{};
    got++;
  }
  return static_cast<int>(got);
}
#endif

int net_tcp_connect_start(const NetAddr &to, SA_socket *out) {
  *out = SA_INVALID_SOCKET;
  struct sockaddr_storage ss;
  unsigned len = net_addr_to_sockaddr(to, &ss, sizeof ss);
  if (!len) return EAFNOSUPPORT;
  int s = open_socket(family_of(to), SOCK_STREAM, IPPROTO_TCP);
  if (s < 0) return errno;
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // An interrupted non-blocking connect goes on in the background, as one in progress does.
  int rc = connect(s, reinterpret_cast<struct sockaddr *>(&ss), len);
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    int err = errno;
    close(s);
    return err;
  }
  *out = s;
  return rc == 0 ? 0 : EINPROGRESS;
}
