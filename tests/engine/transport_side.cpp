/*
 * Stores what the transport's callbacks report in a TransportSide and wakes whoever waits on it. A
 * new connection gets its channel and error callbacks, and each channel its data callback, so
 * registering on_new_conn is enough to follow a listener's traffic. Handlers are set before the
 * object is published under the lock, so a test that sees a connection or channel finds it already
 * wired.
 */
#include "tests/engine/transport_side.h"

void TransportSide::on_sdp(votrp_connection *, void *user, const char *sdp, int length) {
  auto *side = static_cast<TransportSide *>(user);
  std::lock_guard<std::mutex> hold(side->lock);
  side->sdp.assign(sdp, (size_t)length);
  side->changed.notify_all();
}

void TransportSide::on_data(votrp_connection *, votrp_channel *channel, void *user, uint8_t, uint8_t, int32_t,
                   const void *data, int32_t size, const votrp_recv_info *) {
  auto *side = static_cast<TransportSide *>(user);
  std::lock_guard<std::mutex> hold(side->lock);
  // Copied by size, so binary messages with zero bytes stay whole. Channels sharing a label share
  // one list.
  side->received[votrp_channel_get_label(channel)].emplace_back((const char *)data, (size_t)size);
  side->changed.notify_all();
}

void TransportSide::on_channel(votrp_connection *conn, votrp_channel *channel, void *user) {
  auto *side = static_cast<TransportSide *>(user);
  votrp_channel_set_on_data_ex(conn, channel, on_data, side);
  std::lock_guard<std::mutex> hold(side->lock);
  side->channels[votrp_channel_get_label(channel)] = channel;
  side->changed.notify_all();
}

void TransportSide::on_error(votrp_connection *, void *user, int code) {
  auto *side = static_cast<TransportSide *>(user);
  std::lock_guard<std::mutex> hold(side->lock);
  // Holds the latest code only; an earlier one is overwritten.
  side->error = code;
  side->changed.notify_all();
}

void TransportSide::on_new_conn(void *user, votrp_connection *conn) {
  auto *side = static_cast<TransportSide *>(user);
  votrp_connection_set_on_channel(conn, on_channel, side);
  votrp_connection_set_on_error(conn, on_error, side);
  std::lock_guard<std::mutex> hold(side->lock);
  side->conn = conn;
  side->changed.notify_all();
}

void TransportSide::on_finished(void *user) {
  auto *side = static_cast<TransportSide *>(user);
  side->finished++;
  // The count is atomic, yet the lock keeps the wake-up from slipping between a waiter's check and
  // its sleep.
  std::lock_guard<std::mutex> hold(side->lock);
  side->changed.notify_all();
}
