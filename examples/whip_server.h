/*
 * The device example's WHIP endpoint: a small HTTP/1.1 server on 127.0.0.1 that takes
 * "POST /whip" with an application/sdp offer and "Authorization: Bearer <token>", answers it
 * through LuRtcWhipAccept with 201 and the answer, and allows pages of the configured origins
 * only (CORS). One request per connection; a few connections are served at once, each within
 * one deadline for its head and body.
 */
#ifndef WHIP_SERVER_H
#define WHIP_SERVER_H

#include "varIrUZU.h"

struct whip_server;

struct whip_server_config {
    int port;
    const char *token;            /* the bearer token every offer must carry; not copied */
    const char *const *origins;   /* pages allowed to post from a browser; not copied */
    int origin_count;
    void (*on_ready)(LuRtcConn *conn); /* each connection that became ready */
};

/* Serves on 127.0.0.1:config->port from threads of its own; the config's strings must outlive
 * the server. NULL (with a message on standard error) when the port cannot be bound. */
struct whip_server *whip_server_start(const struct whip_server_config *config);
/* Stops serving: cuts off the clients still connected, waits for their threads (which then end
 * at once) and frees the server (NULL is ignored). */
void whip_server_stop(struct whip_server *server);

#endif /* WHIP_SERVER_H */
