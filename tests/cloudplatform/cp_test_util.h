// Helpers shared by the cloud platform and object-store tests.
#pragma once
#include <cjson/cJSON.h>

#include <string>

#include "cloudstorage/cs_oss.h"

// Owns a parsed JSON document.
struct JsonDoc {
  cJSON *doc = nullptr;
  explicit JsonDoc(const std::string &text) : doc(cJSON_Parse(text.c_str())) {}
  ~JsonDoc() { cJSON_Delete(doc); }
  JsonDoc(const JsonDoc &) = delete;
  JsonDoc &operator=(const JsonDoc &) = delete;
  const cJSON *operator[](const char *name) const { return cJSON_GetObjectItemCaseSensitive(doc, name); }
};

std::string read_text_file(const std::string &path);
// The text of a string member, "" when absent.
std::string json_str(const cJSON *obj, const char *name);
// The value of "Name: value" in a CRLF header block, "" when absent.
std::string header_value(const std::string &block, const std::string &name);
// Credentials with every text field set from the arguments and fixed validity fields.
cs_credentials make_credentials(const std::string &provider, const std::string &endpoint,
                                const std::string &bucket, const std::string &region,
                                const std::string &ak, const std::string &sk, const std::string &token);
std::string hex_to_bytes(const std::string &hex);

// POSTs a JSON body to base + path through the library's HTTP client; returns the response body.
std::string control_post(const std::string &base, const std::string &path, const std::string &body);
