// Points a session description at an impairment relay: the side that receives it must reach its
// peer only through the relay's port standing for that peer.
#pragma once
#include <stdint.h>

#include <string>

// Keeps one UDP candidate of sdp (the first on prefer_address when there is one, else the first
// UDP one) with its address and port replaced by relay_address:relay_port, and drops every other
// candidate line. The kept candidate's original address and port go to *original_address and
// *original_port. Returns the rewritten description, or "" when sdp has no UDP candidate.
std::string sdp_point_at_relay(const std::string &sdp, const std::string &prefer_address,
                               const std::string &relay_address, uint16_t relay_port,
                               std::string *original_address, uint16_t *original_port);
