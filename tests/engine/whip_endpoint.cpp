/*
 * A small loopback HTTP server that hands each request's body to a callback as an offer and
 * returns the answer. One thread accepts and serves clients in turn, so the callback runs on that
 * thread and a slow client holds up the next. Method and path are not looked at.
 */
#include "tests/engine/whip_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int kPollMs = 100;        // how soon the thread notices the destructor
constexpr int kRequestMs = 10000;   // a client that stalls longer is dropped
constexpr size_t kMaxRequest = 1 << 20;

// Reads until the headers and the body they announce are in; false on a stall, a close or junk.
bool read_request(int fd, std::string *body) {
  std::string in;
  char chunk[4096];
  for (;;) {
    size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Stays 0 without a Content-Length header, which gives an empty body.
      size_t length = 0;
      const std::string headers = in.substr(0, end);
      // Each step lands on the line break before a header, which passes over the request line. The
      // name starts at at + 2 and is 15 characters long, so the value starts at at + 17.
      for (size_t at = headers.find("\r\n"); at != std::string::npos; at = headers.find("\r\n", at + 2))
        if (strncasecmp(headers.c_str() + at + 2, "Content-Length:", 15) == 0)
          length = strtoul(headers.c_str() + at + 17, nullptr, 10);
      // Checked before the sum below, so a huge announced length can't overflow it. With the
      // headers ending at 120 and a length of 300, 424 bytes must be in.
      if (length > kMaxRequest) return false;
      if (in.size() >= end + 4 + length) {
        *body = in.substr(end + 4, length);
        return true;
      }
    }
    struct pollfd p = {fd, POLLIN, 0};
    // The time limit applies to each wait for bytes, not to the request as a whole.
    if (in.size() > kMaxRequest || poll(&p, 1, kRequestMs) <= 0) return false;
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    in.append(chunk, (size_t)n);
  }
}

void reply(int fd, const char *status, const std::string &type, const std::string &body) {
  std::string out = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
                    "\r\nLocation: /whip/session\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  // A write may take only part of the data, so the rest is sent in further rounds.
  for (size_t sent = 0; sent < out.size();) {
    ssize_t n = write(fd, out.data() + sent, out.size() - sent);
    if (n <= 0) return;
    sent += (size_t)n;
  }
}
}  // namespace

WhipEndpoint::WhipEndpoint(Answerer answer) : answer_(std::move(answer)) {
  // The port is left at 0 for the system to choose and read back with getsockname. Listening
  // starts before the thread does, so early clients queue.
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || bind(listener_, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener_, 4) != 0 ||
      getsockname(listener_, (struct sockaddr *)&address, &size) != 0)
    return;
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

WhipEndpoint::~WhipEndpoint() {
  stopping_ = true;
  // Joined before the listener is closed, so the thread never polls a closed descriptor. This also
  // waits for a request in progress.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
}

std::string WhipEndpoint::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/whip"; }

void WhipEndpoint::serve() {
  while (!stopping_) {
    struct pollfd p = {listener_, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_one(fd);
    close(fd);
  }
}

void WhipEndpoint::serve_one(int fd) {
  std::string offer;
  // An unreadable request is closed without a reply and not counted.
  if (!read_request(fd, &offer)) return;
  std::string answer = answer_(offer);
  // Counted before the reply goes out, and also when the answer is empty and the client gets a
  // 500.
  served_++;
  if (answer.empty())
    reply(fd, "500 Internal Server Error", "text/plain", "no answer");
  else
    reply(fd, "201 Created", "application/sdp", answer);
}
