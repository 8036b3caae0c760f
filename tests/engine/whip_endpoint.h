// A WHIP endpoint on 127.0.0.1 for the SDK-level interop tests: each POST carries an offer
// (application/sdp); the handler's answer goes back as "201 Created", an empty answer as 500.
// One request per connection, its body sized by Content-Length (every client of the tests sends
// one); requests are served one at a time on the endpoint's own thread.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <thread>

class WhipEndpoint {
 public:
  using Answerer = std::function<std::string(const std::string &offer)>;
  explicit WhipEndpoint(Answerer answer);  // listens at once; port() is 0 when it could not
  ~WhipEndpoint();                         // stops serving and joins its thread
  WhipEndpoint(const WhipEndpoint &) = delete;
  WhipEndpoint &operator=(const WhipEndpoint &) = delete;

  int port() const { return port_; }
  std::string url() const;
  int offers_served() const { return served_.load(); }

 private:
  void serve();
  void serve_one(int fd);

  Answerer answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};
