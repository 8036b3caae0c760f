// Feeds arbitrary server bytes to the HTTP response reader through a real socket pair.
// Input: byte 0 picks the consumer (memory sink or raw events), byte 1 the split: 0 sends the
// rest as one stream, n > 0 sends it as records of at most n bytes, so each read sees one
// record and every split of lines, chunk sizes and CRLFs is reachable.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz/fuzz_peer.h"
#include "http/http_internal.h"
#include "platform/logfile.h"

namespace {

struct EventCheck {
  int last = -1;
  bool ended = false;
  unsigned sum = 0;
};

// Touches every delivered byte (so the sanitizers see any read past a buffer) and checks
// that the reader's events come in a possible order.
int check_events(int event, const void *data, int length, void *user) {
  EventCheck *c = static_cast<EventCheck *>(user);
  if (c->ended) abort();  // nothing may follow the end event
  if (event == HTTP_EV_STATUS && c->last != -1) abort();
  if (event != HTTP_EV_STATUS && c->last == -1) abort();
  if (event == HTTP_EV_DATA || event == HTTP_EV_END || event == HTTP_EV_HEADER) {
    if (length < 0 || (length > 0 && !data)) abort();
    if (length > HTTP_RECV_BUF) abort();
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (int i = 0; i < length; ++i) c->sum += p[i];
    if (event == HTTP_EV_HEADER && p[length] != '\0') abort();
  }
  if (event == HTTP_EV_END) c->ended = true;
  c->last = event;
  return 0;
}

// The peer's bytes on one end of a pair, that end closed; the reader drains the other end.
int make_peer(const uint8_t *data, size_t size, int piece) {
  int reader = -1, writer = -1;
  if (!fuzz_peer_queue(data, size, piece, &reader, &writer)) return -1;
  close(writer);
  return reader;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  LogfSetLevel(0);  // failures are expected here; their log lines are noise
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  int consumer = data[0] & 1;
  int piece = data[1] % 97;
  int fd = make_peer(data + 2, size - 2, piece);
  if (fd < 0) return 0;
  HttpConn conn;
  HttpConnInit(&conn);
  conn.sock = fd;
  HttpResponse resp;
  if (consumer == 0) {
    int rc = HttpRecvResponse(&conn, &resp, 1000);
    if (rc == 0 && resp.body && resp.body[resp.body_len] != '\0') abort();
    if (rc != 0 && (resp.body || conn.sock != SA_INVALID_SOCKET)) abort();
    HttpCleanResponse(&resp);
  } else {
    EventCheck check;
    int rc = _HttpRecvResponseWithCB(&conn, &resp, check_events, &check, 1000);
    if (rc == 0 && !check.ended) abort();  // success always ends with the end event
    HttpCleanResponse(&resp);
  }
  HttpConnClose(&conn);
  return 0;
}
