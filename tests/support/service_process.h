// Runs one of the repository's reference services on 127.0.0.1 for the life of the object.
// The service prints "LISTENING <port>" when it accepts connections.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

class ServiceProcess {
 public:
  // script: path relative to the source tree, e.g. "services/rtc_service.py". Waits up to
  // start_timeout_s for the LISTENING line (slow services such as Swift need more than the default).
  ServiceProcess(const std::string &script, const std::vector<std::string> &args, int start_timeout_s = 20);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess &) = delete;
  ServiceProcess &operator=(const ServiceProcess &) = delete;

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  std::string base_url(const char *scheme = "http") const;

 private:
  // The child's process id (Linux), or 1 once the launcher started (Windows, where the service
  // is a Linux process under Wine that a stop file in dir_ ends).
  intptr_t child_ = -1;
  std::string dir_;
  int port_ = 0;
};

// The repository's source tree (compiled in).
std::string source_path(const std::string &relative);
