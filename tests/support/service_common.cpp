/*
 * Joins relative paths to the compiled-in source root, and the service's port to loopback URLs.
 */
#include "tests/support/service_process.h"

std::string source_path(const std::string &relative) { return std::string(LU_SOURCE_DIR) + "/" + relative; }

std::string ServiceProcess::base_url(const char *scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
}
