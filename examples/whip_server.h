/*
 * The device example's WHIP endpoint: a small HTTP/1.1 server on 127.0.0.1 that takes
 * "POST /whip" with an application/sdp offer, answers it through LuRtcWhipAccept with 201 and
 * the answer, and allows pages of other origins (CORS), one request per connection.
 */
#ifndef WHIP_SERVER_H
#define WHIP_SERVER_H

#include "varIrUZU.h"

struct whip_server;

/* Serves on 127.0.0.1:port from a thread of its own; on_ready receives each connection that
 * became ready. NULL (with a message on standard error) when the port cannot be bound. */
struct whip_server *whip_server_start(int port, void (*on_ready)(LuRtcConn *conn));
/* Stops serving and frees the server (NULL is ignored). */
void whip_server_stop(struct whip_server *server);

#endif /* WHIP_SERVER_H */
