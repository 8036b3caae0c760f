// Descriptions and other blocks of lines between engine_bench and its receiving process, over
// stdin and stdout as ScriptPeer writes and reads them: the lines, then a line ".".
#pragma once
#include <stdio.h>

#include <string>

// The next block from stdin, each line ended by CRLF; "" at the end of input.
inline std::string read_sdp_from_stdin() {
  std::string sdp;
  char line[4096];
  while (fgets(line, sizeof line, stdin)) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text == ".") return sdp;
    sdp += text + "\r\n";
  }
  return std::string();
}

inline void write_sdp_to_stdout(const std::string &sdp) {
  for (char c : sdp)
    if (c != '\r') fputc(c, stdout);
  if (!sdp.empty() && sdp.back() != '\n') fputc('\n', stdout);
  fputs(".\n", stdout);
  fflush(stdout);
}
