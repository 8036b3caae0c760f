// Entry points of data channels. Every send is one binary message: a vector is concatenated,
// so any standard peer receives exactly the bytes the SDK framed.
#include "engine/webrtc/we_entries.h"
#include "engine/webrtc/we_log.h"
#include "engine/webrtc/we_peer.h"

namespace {

constexpr uint32_t kFrameKindMessage = 5;  // video_sndv's frame_param for a message frame

int dc_call(const char *entry, webrtc_data_channel *dc, const std::function<int(webrtc_data_channel *)> &fn) {
  if (!dc) return -1;
  return engine_call(entry, -1, [&] {
    if (!dc_is_live(dc)) {
      we_log(WEBRTC_LOG_ERROR, "%s: unknown or closed data channel", entry);
      return -1;
    }
    return fn(dc);
  });
}

// The message a vector describes; false for a malformed vector.
bool gather_vector(const webrtc_iovec *iov, int count, std::string *message) {
  if (!iov || count < 1) return false;
  size_t total = 0;
  for (int i = 0; i < count; i++) {
    if (iov[i].length < 0 || (iov[i].length > 0 && !iov[i].data)) return false;
    total += (size_t)iov[i].length;
    if (total > (size_t)INT32_MAX) return false;
  }
  message->reserve(total);
  for (int i = 0; i < count; i++) message->append((const char *)iov[i].data, (size_t)iov[i].length);
  return true;
}

int send_vector(const char *entry, webrtc_data_channel *dc, const webrtc_iovec *iov, int count,
                SendClass send_class) {
  std::string message;
  if (!gather_vector(iov, count, &message)) {
    we_log(WEBRTC_LOG_ERROR, "%s: malformed buffer vector", entry);
    return -1;
  }
  return dc_call(entry, dc, [&](webrtc_data_channel *d) { return dc_send(d, message.data(), message.size(), send_class); });
}

}  // namespace

WEBRTC_EXPORT int webrtc_dc_send(webrtc_data_channel *dc, const void *data, int32_t length) {
  if (length < 0 || (length > 0 && !data)) return -1;
  // The caller's buffer stays valid while the call runs on the loop.
  return dc_call("webrtc_dc_send", dc,
                 [&](webrtc_data_channel *d) { return dc_send(d, data, (size_t)length, kSendNormal); });
}

WEBRTC_EXPORT int webrtc_dc_sendv(webrtc_data_channel *dc, const webrtc_iovec *iov, int count) {
  return send_vector("webrtc_dc_sendv", dc, iov, count, kSendNormal);
}

// The stream and frame kind are already in the SDK's frame header inside the payload; the kind
// only decides the class: video frames are bulk, message frames (kind 5) normal.
WEBRTC_EXPORT int webrtc_dc_video_sndv(webrtc_data_channel *dc, uint8_t, uint32_t frame_param,
                                       const webrtc_iovec *iov, int count) {
  return send_vector("webrtc_dc_video_sndv", dc, iov, count, frame_param == kFrameKindMessage ? kSendNormal : kSendBulk);
}

WEBRTC_EXPORT int webrtc_dc_audio_sndv(webrtc_data_channel *dc, uint8_t, const webrtc_iovec *iov, int count) {
  return send_vector("webrtc_dc_audio_sndv", dc, iov, count, kSendUrgent);
}

WEBRTC_EXPORT int webrtc_dc_data_sndv(webrtc_data_channel *dc, uint8_t, const webrtc_iovec *iov, int count) {
  return send_vector("webrtc_dc_data_sndv", dc, iov, count, kSendUrgent);
}

WEBRTC_EXPORT const char *webrtc_dc_get_label(webrtc_data_channel *dc) {
  const char *label = nullptr;
  dc_call("webrtc_dc_get_label", dc, [&](webrtc_data_channel *d) {
    label = d->label.c_str();
    return 0;
  });
  return label;
}

WEBRTC_EXPORT int64_t webrtc_dc_get_buffered_amount(webrtc_data_channel *dc) {
  int64_t amount = -1;
  dc_call("webrtc_dc_get_buffered_amount", dc, [&](webrtc_data_channel *d) {
    amount = (int64_t)dc_buffered_amount(d);
    return 0;
  });
  return amount;
}

WEBRTC_EXPORT int webrtc_dc_close(webrtc_data_channel *dc) {
  return dc_call("webrtc_dc_close", dc, [](webrtc_data_channel *d) {
    dc_close(d);
    return 0;
  });
}

WEBRTC_EXPORT int webrtc_dc_set_message_callback(webrtc_peer_connection *pc, webrtc_data_channel *dc,
                                                 const webrtc_dc_message_registration *registration) {
  if (!registration) return -1;
  return dc_call("webrtc_dc_set_message_callback", dc, [&](webrtc_data_channel *d) {
    if (pc && d->pc != pc) return -1;
    d->plain = *registration;
    return 0;
  });
}

WEBRTC_EXPORT int webrtc_dc_set_message_callback_ex(webrtc_peer_connection *pc, webrtc_data_channel *dc,
                                                    webrtc_dc_message_ex_cb cb, void *user) {
  return dc_call("webrtc_dc_set_message_callback_ex", dc, [&](webrtc_data_channel *d) {
    if (pc && d->pc != pc) return -1;
    d->extended = cb;
    d->extended_user = user;
    return 0;
  });
}
