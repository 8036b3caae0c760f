/*
 * The device example's table of live connections: what each app subscribed to and what it is
 * owed (echoed messages, pongs, a key frame). Callbacks only record; the media thread sends,
 * never holding the table lock while it calls the library.
 */
#ifndef DEVICE_CONNS_H
#define DEVICE_CONNS_H

#include <stdint.h>

#include "varIrUZU.h"

/* At most limit connections live at once (1..16; the library's own default is 5). */
void conns_set_limit(int limit);
/* Adds a ready connection; returns the number live, or -1 when the limit is reached (the
 * connection is then disconnected: the library counts the limit but does not enforce it). */
int conns_add(LuRtcConn *conn);
/* Forgets conn once no send on it is in flight; returns the number live. */
int conns_remove(LuRtcConn *conn);
/* The connection failed: the media thread disconnects it. */
void conns_mark_failed(LuRtcConn *conn);
void conns_subscribe(LuRtcConn *conn, int video, int on);
void conns_request_key(LuRtcConn *conn);
/* Copies what must be answered; sent on the next tick. */
void conns_queue_echo(LuRtcConn *conn, const LuRtcFrameHeader *hdr, const uint8_t *payload);
void conns_queue_pong(LuRtcConn *conn, const uint8_t *data, int length);
/* One media tick: audio to subscribers, video when video_due, a status message when
 * status_due, queued answers, and disconnects of failed connections. */
void conns_tick(int video_due, int status_due);
/* Disconnects every connection and waits (up to a few seconds) until all are closed. */
void conns_disconnect_all(void);

#endif /* DEVICE_CONNS_H */
