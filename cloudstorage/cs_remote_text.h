// Checks on texts the platform sends that end up in URLs and request lines (dispatch endpoints,
// store endpoint, bucket, object prefix): a hostile or broken platform must not be able to add
// credentials, queries, fragments, header lines or path escapes to what the device sends.
#pragma once

// true when text is non-empty and has no control character, space, "@", "?", "#", and no ".."
// path segment.
bool cs_remote_text_safe(const char *text);
