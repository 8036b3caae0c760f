// Reads objects back from the OpenStack Swift test service through Swift's own interface
// (tempauth's test:tester account, storage URL /v1/AUTH_test) rather than the S3 interface the
// uploads went through, so a stored object is judged by a reader the uploader does not share.
#pragma once
#include <string>

// tempauth's token for the test account from the service at base_url; "" when none came.
std::string swift_token(const std::string &base_url);

// The bytes of key in container into *bytes; false when no token came or the read failed.
bool swift_read_object(const std::string &base_url, const std::string &container, const std::string &key,
                       std::string *bytes);
