// Host-name lookups off the loop thread: the system's resolver may block for seconds, which the
// engine's loop (timers, ICE, DTLS, SCTP) must never do. Loop thread only.
#pragma once
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/net_udp.h"

// Looks host up on a thread of its own; done(addresses, IPv4 first, port set; empty when it did
// not resolve) runs from the loop once the lookup ends, unless cancelled before. The lookup's id,
// 0 when no thread could be started.
uint32_t resolve_start(const std::string &host, uint16_t port, std::function<void(std::vector<NetAddr>)> done);
// done will not run (0 and finished ids are ignored); the lookup's thread ends on its own.
void resolve_cancel(uint32_t id);
// Waits for every lookup thread to end, calling nothing; for the engine's stop.
void resolve_stop_all(void);
