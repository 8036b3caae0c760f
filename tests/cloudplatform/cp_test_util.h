// Helpers shared by the cloud platform and object-store tests.
#pragma once
#include <cjson/cJSON.h>

#include <string>

#include "cloudstorage/cs_oss.h"
#include "tests/support/json_doc.h"
#include "tests/support/service_control.h"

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

