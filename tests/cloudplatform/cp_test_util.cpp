#include "tests/cloudplatform/cp_test_util.h"

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>

std::string read_text_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string json_str(const cJSON *obj, const char *name) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
  return cJSON_IsString(item) ? item->valuestring : "";
}

std::string header_value(const std::string &block, const std::string &name) {
  std::string needle = name + ": ";
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find("\r\n", pos);
    if (end == std::string::npos) end = block.size();
    if (block.compare(pos, needle.size(), needle) == 0) return block.substr(pos + needle.size(), end - pos - needle.size());
    pos = end + 2;
  }
  return "";
}

cs_credentials make_credentials(const std::string &provider, const std::string &endpoint,
                                const std::string &bucket, const std::string &region,
                                const std::string &ak, const std::string &sk, const std::string &token) {
  cs_credentials c;
  memset(&c, 0, sizeof c);
  snprintf(c.provider, sizeof c.provider, "%s", provider.c_str());
  snprintf(c.oss_id, sizeof c.oss_id, "oss-test-1");
  snprintf(c.region, sizeof c.region, "%s", region.c_str());
  snprintf(c.endpoint, sizeof c.endpoint, "%s", endpoint.c_str());
  snprintf(c.bucket, sizeof c.bucket, "%s", bucket.c_str());
  snprintf(c.object_prefix, sizeof c.object_prefix, "rec/");
  snprintf(c.access_key_id, sizeof c.access_key_id, "%s", ak.c_str());
  snprintf(c.access_key_secret, sizeof c.access_key_secret, "%s", sk.c_str());
  snprintf(c.security_token, sizeof c.security_token, "%s", token.c_str());
  c.expires_at_ms = 4102444800000ull;
  c.retention_days = 7;
  return c;
}

std::string hex_to_bytes(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}
