// Talks to a reference service's /_control endpoints (or any local URL) through the library's
// HTTP client. Each returns the response body, or "" when the exchange failed.
#pragma once
#include <string>

std::string control_post(const std::string &base, const std::string &path, const std::string &body);
std::string control_get(const std::string &base, const std::string &path);
