// What the signalling client may show in its log lines: URLs without their userinfo and tokens
// only as a length and a short digest, so a log never carries a credential.
#pragma once
#include <string>

// url with any userinfo removed; "(unparsable url)" when it is not a URL.
std::string signal_url_for_log(const char *url);
// "len=N sha256:xxxxxxxx" for token; "none" for NULL.
std::string signal_token_for_log(const char *token);
