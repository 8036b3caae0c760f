// Entry points of the engine interface for the library, peer connections, SDP, data channels
// and ICE configuration: each logs its call and answers as the test scripted.
#include <string.h>

#include <algorithm>

#include "engine/testengine/te_registry.h"

using namespace te;

extern "C" {

// ---- Library ----
WEBRTC_EXPORT int webrtc_init(size_t max_send_buffer) {
  // The size is only turned into log text here; no buffer is allocated and no limit is kept.
  return int_entry("webrtc_init", n((long long)max_send_buffer), nullptr);
}
#ifndef TE_OMIT_OPTIONAL
WEBRTC_EXPORT int webrtc_set_audio_redundancy_loss_threshold(int percent) {
  // The percentage goes in twice, once as log text and once as the value to answer with.
  // webrtc_init and webrtc_uninit leave that last argument out.
  return int_entry("webrtc_set_audio_redundancy_loss_threshold", n(percent), nullptr, percent);
}
#endif
WEBRTC_EXPORT int webrtc_uninit(void) { return int_entry("webrtc_uninit", "", nullptr); }
#ifndef TE_OMIT_REQUIRED
// Defining TE_OMIT_REQUIRED drops this export from the build, so a program that looks the symbol
// up at run time does not find it. TE_OMIT_OPTIONAL does the same for the optional entries.
WEBRTC_EXPORT int webrtc_c_api_version(void) {
  return int_entry("webrtc_c_api_version", "", nullptr, WEBRTC_C_API_VERSION);
}
#endif
WEBRTC_EXPORT uint64_t webrtc_time_ms(void) {
  // Time comes from a field of the engine state and not from the system clock, so it moves only
  // when that field is changed. The call is not logged.
  std::lock_guard<std::mutex> lk(E().mu);
  return E().clock_ms;
}
WEBRTC_EXPORT webrtc_mutex *webrtc_create_mutex(void) {
  // Logging comes before the failure check, so a creation scripted to fail still shows in the log.
  // The other create calls keep this order.
  record("webrtc_create_mutex", "");
  if (fails("webrtc_create_mutex")) return nullptr;
  // make runs with the engine mutex held, here and at the other places that create an object with
  // it.
  std::lock_guard<std::mutex> lk(E().mu);
  return make<webrtc_mutex>(TE_MUTEX);
}
WEBRTC_EXPORT void webrtc_destroy_mutex(webrtc_mutex *m) {
  record("webrtc_destroy_mutex", h(m), m);
  // Destroying null is accepted: the call is still logged and only the end of the object is
  // skipped.
  if (m) end_object(m);
}
// Lock and unlock are not logged: they are frequent and say nothing about behaviour.
WEBRTC_EXPORT void webrtc_mutex_lock(webrtc_mutex *m) { m->m.lock(); }
WEBRTC_EXPORT void webrtc_mutex_unlock(webrtc_mutex *m) { m->m.unlock(); }

// ---- Peer connections ----
WEBRTC_EXPORT webrtc_pc_factory *webrtc_create_pc_factory(void) {
  record("webrtc_create_pc_factory", "");
  if (fails("webrtc_create_pc_factory")) return nullptr;
  std::lock_guard<std::mutex> lk(E().mu);
  return make<webrtc_pc_factory>(TE_FACTORY);
}
WEBRTC_EXPORT void webrtc_destroy_pc_factory(webrtc_pc_factory *factory) {
  record("webrtc_destroy_pc_factory", h(factory), factory);
  if (factory) end_object(factory);
}
WEBRTC_EXPORT webrtc_peer_connection *webrtc_create_peer_connection(webrtc_pc_factory *factory,
                                                                    const webrtc_pc_callbacks *callbacks,
                                                                    const void *config) {
  record("webrtc_create_peer_connection", join({h(factory), p(callbacks), p(config)}), factory);
  // Missing callbacks count as a failed creation, because the structure is dereferenced below.
  if (fails("webrtc_create_peer_connection") || !callbacks) return nullptr;
  std::lock_guard<std::mutex> lk(E().mu);
  auto *pc = make<webrtc_peer_connection>(TE_PC);
  // The structure is copied, so the caller may discard its own after the call. The functions and
  // user data it points to must stay valid for as long as they can be called.
  pc->cbs = *callbacks;
  return pc;
}
WEBRTC_EXPORT void webrtc_destroy_peer_connection(webrtc_peer_connection *pc) {
  record("webrtc_destroy_peer_connection", h(pc), pc);
  if (!pc) return;
  // The channel list is copied under the lock and walked without it. The helpers below thus run
  // with the mutex free, and a change they make to pc->dcs cannot disturb the loop.
  std::vector<webrtc_data_channel *> dcs;
  {
    std::lock_guard<std::mutex> lk(E().mu);
    dcs = pc->dcs;
  }
  for (webrtc_data_channel *dc : dcs) {
    // Channels go before their connection, each leaving its pairing first and ending second, as in
    // webrtc_dc_close. Reversing the outer order would end the connection while its channels were
    // still live.
    pairing_dc_closed(dc);
    end_object(dc);
  }
  pairing_pc_destroyed(pc);
  end_object(pc);
}
WEBRTC_EXPORT void webrtc_pc_stop_timer(webrtc_peer_connection *pc) {
  record("webrtc_pc_stop_timer", h(pc), pc);
  std::lock_guard<std::mutex> lk(E().mu);
  // Stopping only sets a flag; no thread is joined and nothing is waited for.
  if (pc) pc->timer_stopped = true;
}
#ifndef TE_OMIT_OPTIONAL
WEBRTC_EXPORT int webrtc_pc_set_signal_ice_datagram_send_callback(webrtc_peer_connection *pc,
                                                                  webrtc_ice_datagram_send_cb cb, void *user) {
  record("webrtc_pc_set_signal_ice_datagram_send_callback", join({h(pc), p((void *)cb), p(user)}), pc);
  if (pc) {
    std::lock_guard<std::mutex> lk(E().mu);
    // Callback and user data change under one lock, so a reader that holds the lock never sees a
    // new callback with old data. A null callback replaces the earlier one like any other value.
    pc->dgram = cb;
    pc->dgram_user = user;
  }
  return result("webrtc_pc_set_signal_ice_datagram_send_callback", 0);
}
WEBRTC_EXPORT int webrtc_pc_start_signal_ice_datagram(webrtc_peer_connection *pc) {
  return int_entry("webrtc_pc_start_signal_ice_datagram", h(pc), pc);
}
WEBRTC_EXPORT int webrtc_pc_input_signal_ice_datagram(webrtc_peer_connection *pc, const void *data,
                                                      uint32_t length) {
  // The string takes exactly length bytes, but c_str() passes the text on only up to the first
  // zero byte. For the five bytes 'a', 'b', 0, 'c', 'd' the text is "ab" while the logged length
  // stays 5.
  std::string bytes = data ? std::string(static_cast<const char *>(data), length) : "";
  return int_entry("webrtc_pc_input_signal_ice_datagram", join({h(pc), q(bytes.c_str()), n(length)}), pc);
}
WEBRTC_EXPORT int webrtc_pc_get_signal_ice_datagram_state(webrtc_peer_connection *pc) {
  // The value to answer with is 1 here, not the 0 most neighbouring calls use.
  return int_entry("webrtc_pc_get_signal_ice_datagram_state", h(pc), pc, 1);
}
#endif

// ---- SDP ----
static int start_sdp(const char *name, webrtc_peer_connection *pc, webrtc_sdp_success_cb ok,
                     webrtc_sdp_failure_cb fail, void *user) {
  // The callbacks are in place before the call shows in the log: a test thread that waits for
  // the call and then completes the SDP must find them.
  int rc = result(name, 0);
  // When the answer is not 0, the callbacks of an earlier offer or answer stay in place. Offer and
  // answer share these three fields, so the later successful call replaces those of the earlier
  // one.
  if (rc == 0 && pc) {
    std::lock_guard<std::mutex> lk(E().mu);
    pc->sdp_ok = ok;
    pc->sdp_fail = fail;
    pc->sdp_user = user;
  }
  record(name, join({h(pc), p((void *)ok), p((void *)fail), p(user)}), pc);
  return rc;
}
WEBRTC_EXPORT int webrtc_create_offer(webrtc_peer_connection *pc, webrtc_sdp_success_cb ok,
                                      webrtc_sdp_failure_cb fail, void *user) {
  int rc = start_sdp("webrtc_create_offer", pc, ok, fail, user);
  // Pairing starts after start_sdp has stored the callbacks and logged the call, and is skipped
  // when the call was answered with an error.
  if (rc == 0 && pc) pairing_create_offer(pc);
  return rc;
}
WEBRTC_EXPORT int webrtc_create_answer(webrtc_peer_connection *pc, webrtc_sdp_success_cb ok,
                                       webrtc_sdp_failure_cb fail, void *user) {
  int rc = start_sdp("webrtc_create_answer", pc, ok, fail, user);
  if (rc == 0 && pc) pairing_create_answer(pc);
  return rc;
}
WEBRTC_EXPORT int webrtc_set_local_sdp(webrtc_peer_connection *pc, const char *sdp, int type) {
  int rc = int_entry("webrtc_set_local_sdp", join({h(pc), q(sdp), n(type)}), pc);
  // The description is stored only on success, so a refused call leaves the previous text for
  // webrtc_get_local_sdp to return.
  if (rc == 0 && pc && sdp) {
    {
      // The inner block frees the mutex before pairing_set_local runs. std::mutex is not
      // recursive, so a helper that locks it again must not be called from inside.
      std::lock_guard<std::mutex> lk(E().mu);
      pc->local_sdp = sdp;
    }
    pairing_set_local(pc);
  }
  return rc;
}
WEBRTC_EXPORT int webrtc_set_remote_sdp(webrtc_peer_connection *pc, const char *sdp, int type) {
  int rc = int_entry("webrtc_set_remote_sdp", join({h(pc), q(sdp), n(type)}), pc);
  // This variant has no completion to report to, hence the two nulls.
  // webrtc_set_remote_sdp_with_completion passes its callback and user data in the same places.
  if (rc == 0 && pc) pairing_set_remote(pc, sdp, type, nullptr, nullptr);
  return rc;
}
#ifndef TE_OMIT_OPTIONAL
WEBRTC_EXPORT int webrtc_set_remote_sdp_with_completion(webrtc_peer_connection *pc, const char *sdp, int type,
                                                        webrtc_completion_cb done, void *user) {
  // As with the SDP calls: the completion is in place before the call shows in the log.
  if (result("webrtc_set_remote_sdp_with_completion", 0) == 0 && pc) {
    std::lock_guard<std::mutex> lk(E().mu);
    pc->remote_done = done;
    pc->remote_user = user;
  }
  int rc = int_entry("webrtc_set_remote_sdp_with_completion", join({h(pc), q(sdp), n(type), p((void *)done)}), pc);
  if (rc == 0 && pc) pairing_set_remote(pc, sdp, type, done, user);
  return rc;
}
#endif
WEBRTC_EXPORT int webrtc_get_local_sdp(webrtc_peer_connection *pc, char *buffer, int size) {
  record("webrtc_get_local_sdp", join({h(pc), p(buffer), n(size)}), pc);
  bool present = true;
  std::string text;
  // A text chosen by the test wins over the stored description. Without one, and with no
  // connection either, the text stays empty.
  if (!text_for("webrtc_get_local_sdp", &present, &text) && pc) {
    std::lock_guard<std::mutex> lk(E().mu);
    text = pc->local_sdp;
  }
  // One byte beyond the text is required. A text of 10 characters with size 10 gives 10 > 9 and
  // returns -1; with size 11 it is written. This return skips result(), so a scripted answer does
  // not replace it.
  if ((int)text.size() > size - 1) return -1;  // does not fit
  int len = write_text(buffer, size, text);
  return result("webrtc_get_local_sdp", len);
}
WEBRTC_EXPORT int webrtc_add_ice_candidate(webrtc_peer_connection *pc, const char *candidate,
                                           const char *sdp_mid, int sdp_mline_index) {
  return int_entry("webrtc_add_ice_candidate", join({h(pc), q(candidate), q(sdp_mid), n(sdp_mline_index)}), pc);
}
WEBRTC_EXPORT int webrtc_get_connection_info(webrtc_peer_connection *pc, char *buffer) {
  record("webrtc_get_connection_info", join({h(pc), p(buffer)}), pc);
  bool present = true;
  // The default has one word for each slot, so a reader can tell the five fields apart. A scripted
  // text replaces it as a whole.
  std::string text = "local|remote|type|proto|relay";
  text_for("webrtc_get_connection_info", &present, &text);
  // Fields separated by '|' fill their slots; a field as long as its slot stays unterminated.
  static const size_t offsets[5] = {0, 64, 192, 320, 384};
  // Each offset is the sum of the capacities before it: 64 + 128 = 192, 192 + 128 = 320, 320 + 64
  // = 384. The last slot ends at 384 + 64 = 448, the size cleared below, so the caller's buffer
  // must hold 448 bytes.
  static const size_t caps[5] = {64, 128, 128, 64, 64};
  // Clearing first leaves missing fields empty and ends each field shorter than its slot with a
  // zero.
  memset(buffer, 0, 448);
  size_t start = 0;
  // With "a||b" slot 0 gets "a", slot 1 stays empty and slot 2 gets "b". In "a|" start reaches
  // text.size(), which substr accepts and returns empty. Text after a fifth separator is ignored.
  for (int i = 0; i < 5 && start <= text.size(); i++) {
    size_t bar = text.find('|', start);
    std::string field = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    memcpy(buffer + offsets[i], field.data(), std::min(field.size(), caps[i]));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return result("webrtc_get_connection_info", 0);
}
#ifndef TE_OMIT_OPTIONAL
WEBRTC_EXPORT int webrtc_get_transport_info(webrtc_peer_connection *pc, char *buffer, int size) {
  record("webrtc_get_transport_info", join({h(pc), p(buffer), n(size)}), pc);
  bool present = true;
  std::string text = "transport=udp";
  text_for("webrtc_get_transport_info", &present, &text);
  // What write_text returns becomes the value to answer with, so the test can still script another
  // one after the buffer has been filled. webrtc_get_stats works the same way.
  return result("webrtc_get_transport_info", write_text(buffer, size, text));
}
WEBRTC_EXPORT int webrtc_set_on_peer_video_stream_pressure_stats(webrtc_peer_connection *pc,
                                                                 webrtc_pressure_cb cb, void *user) {
  record("webrtc_set_on_peer_video_stream_pressure_stats", join({h(pc), p((void *)cb), p(user)}), pc);
  if (pc) {
    std::lock_guard<std::mutex> lk(E().mu);
    pc->pressure = cb;
    pc->pressure_user = user;
  }
  return result("webrtc_set_on_peer_video_stream_pressure_stats", 0);
}
#endif
WEBRTC_EXPORT int webrtc_get_stats(webrtc_peer_connection *pc, char *buffer, int size) {
  record("webrtc_get_stats", join({h(pc), p(buffer), n(size)}), pc);
  bool present = true;
  std::string text = "{\"stats\":1}";
  text_for("webrtc_get_stats", &present, &text);
  return result("webrtc_get_stats", write_text(buffer, size, text));
}
WEBRTC_EXPORT int webrtc_set_server_ext_data(webrtc_peer_connection *pc, const webrtc_server_ext_data *b,
                                             int source) {
  std::string args = h(pc);
  if (b) {
    // The 16 bytes of random need not end in a zero, so they are first copied with an explicit
    // length. c_str() then cuts the copy at the first zero byte, which keeps padding out of the
    // log.
    args += ",kcp=" + n(b->kcp_param) + ",encrypt=" + n(b->encrypt_level) + ",random=" +
            std::string(reinterpret_cast<const char *>(b->random), 16).c_str() + ",force_dtls=" +
            n(b->force_dtls) + ",link=" + n(b->link_param) + ",tunnel=" + n(b->tunnel);
  } else {
    // A null structure gets a marker of its own, so the log tells it apart from one whose fields
    // are all zero. The source number follows in both cases.
    args += ",NULL";
  }
  return int_entry("webrtc_set_server_ext_data", args + "," + n(source), pc);
}
WEBRTC_EXPORT webrtc_rtc_config *webrtc_get_configuration(webrtc_peer_connection *pc) {
  record("webrtc_get_configuration", h(pc), pc);
  if (fails("webrtc_get_configuration") || !pc) return nullptr;
  std::lock_guard<std::mutex> lk(E().mu);
  // The configuration is made on first request and kept in the connection, so later calls return
  // the same pointer. A scripted failure returns before this and leaves nothing behind; the next
  // call can still create it.
  if (!pc->config) pc->config = make<webrtc_rtc_config>(TE_CONFIG);
  return pc->config;
}
WEBRTC_EXPORT int webrtc_set_configuration(webrtc_peer_connection *pc, webrtc_rtc_config *config) {
  return int_entry("webrtc_set_configuration", join({h(pc), h(config)}), pc);
}

// ---- Data channels ----
WEBRTC_EXPORT int webrtc_create_data_channel(webrtc_peer_connection *pc, const char *label) {
  int rc = int_entry("webrtc_create_data_channel", join({h(pc), q(label)}), pc);
  // The result tells only whether the request was accepted; the channel itself is not returned
  // here.
  if (rc == 0 && pc) pairing_request_channel(pc, label);
  return rc;
}
WEBRTC_EXPORT int webrtc_dc_send(webrtc_data_channel *dc, const void *data, int32_t length) {
  // The length check comes before the cast: -1 converted to size_t would become a huge size. Such
  // a length gives an empty log text here, and gather in channel_send rejects it.
  std::string bytes = data && length > 0 ? std::string(static_cast<const char *>(data), (size_t)length) : "";
  // Null data is logged as NULL, while non-null data of length 0 is logged as an empty text. The
  // null vector makes gather read the plain buffer.
  return channel_send("webrtc_dc_send", join({h(dc), data ? q(bytes.c_str()) : "NULL", n(length)}), dc,
                      TE_MEDIA_PLAIN, 0, 0, nullptr, 0, data, length);
}
#ifndef TE_OMIT_OPTIONAL
WEBRTC_EXPORT int webrtc_dc_sendv(webrtc_data_channel *dc, const webrtc_iovec *iov, int count) {
  // A null vector sends gather down its plain-buffer branch, here with no data and length 0, so it
  // counts as an empty message whatever count says.
  return channel_send("webrtc_dc_sendv", join({h(dc), iov_text(iov, count), n(count)}), dc, TE_MEDIA_PLAIN, 0, 0,
                      iov, count, nullptr, 0);
}
WEBRTC_EXPORT int webrtc_dc_video_sndv(webrtc_data_channel *dc, uint8_t stream_id, uint32_t frame_param,
                                       const webrtc_iovec *iov, int count) {
  // The frame parameter travels as the signed ft value, so 0xFFFFFFFF arrives as -1. Media kind,
  // stream and ft reach a peer that has set the extended callback; the plain callback gets only
  // the bytes.
  return channel_send("webrtc_dc_video_sndv",
                      join({h(dc), n(stream_id), n(frame_param), iov_text(iov, count), n(count)}), dc,
                      TE_MEDIA_VIDEO, stream_id, (int32_t)frame_param, iov, count, nullptr, 0);
}
WEBRTC_EXPORT int webrtc_dc_audio_sndv(webrtc_data_channel *dc, uint8_t stream_id, const webrtc_iovec *iov,
                                       int count) {
  return channel_send("webrtc_dc_audio_sndv", join({h(dc), n(stream_id), iov_text(iov, count), n(count)}), dc,
                      TE_MEDIA_AUDIO, stream_id, 0, iov, count, nullptr, 0);
}
WEBRTC_EXPORT int webrtc_dc_data_sndv(webrtc_data_channel *dc, uint8_t stream_id, const webrtc_iovec *iov,
                                      int count) {
  return channel_send("webrtc_dc_data_sndv", join({h(dc), n(stream_id), iov_text(iov, count), n(count)}), dc,
                      TE_MEDIA_DATA, stream_id, 0, iov, count, nullptr, 0);
}
WEBRTC_EXPORT int webrtc_dc_set_video_send_event_callback(webrtc_peer_connection *pc, webrtc_data_channel *dc,
                                                          uint8_t stream_id, webrtc_video_send_event_cb cb,
                                                          void *user) {
  int rc = int_entry("webrtc_dc_set_video_send_event_callback",
                     join({h(pc), h(dc), n(stream_id), p((void *)cb), p(user)}), dc);
  if (rc == 0 && dc) {
    std::lock_guard<std::mutex> lk(E().mu);
    // There is one registration for each stream id: a second callback for the same stream replaces
    // the first, and a null callback removes the entry without touching other streams.
    if (cb) {
      dc->video[stream_id] = {cb, user};
    } else {
      dc->video.erase(stream_id);
    }
  }
  return rc;
}
WEBRTC_EXPORT int webrtc_dc_set_video_bitrate_config(webrtc_peer_connection *pc, webrtc_data_channel *dc,
                                                     uint8_t stream_id, uint32_t min_bps, uint32_t max_bps,
                                                     uint32_t start_bps) {
  // The limits are passed on as log text; no check that min is below max is made and nothing is
  // stored in the channel.
  return int_entry("webrtc_dc_set_video_bitrate_config",
                   join({h(pc), h(dc), n(stream_id), n(min_bps), n(max_bps), n(start_bps)}), dc);
}
#endif
WEBRTC_EXPORT const char *webrtc_dc_get_label(webrtc_data_channel *dc) {
  record("webrtc_dc_get_label", h(dc), dc);
  // has_label separates a channel without a label, which gives null, from one whose label is
  // empty. The pointer refers to the channel's own string, so the caller must not free it.
  return dc && dc->has_label ? dc->label.c_str() : nullptr;
}
WEBRTC_EXPORT int64_t webrtc_dc_get_buffered_amount(webrtc_data_channel *dc) {
  return int_entry("webrtc_dc_get_buffered_amount", h(dc), dc);
}
WEBRTC_EXPORT int webrtc_dc_close(webrtc_data_channel *dc) {
  record("webrtc_dc_close", h(dc), dc);
  if (dc) {
    pairing_dc_closed(dc);
    end_object(dc);
  }
  return result("webrtc_dc_close", 0);
}
WEBRTC_EXPORT int webrtc_dc_set_message_callback(webrtc_peer_connection *pc, webrtc_data_channel *dc,
                                                 const webrtc_dc_message_registration *reg) {
  int rc = int_entry("webrtc_dc_set_message_callback", join({h(pc), h(dc), p(reg)}), dc);
  if (dc && reg) {
    std::lock_guard<std::mutex> lk(E().mu);
    // The registration is copied. With a null reg the earlier one stays, so this call cannot be
    // used with null to unregister.
    dc->plain = *reg;
  }
  return rc;
}
#ifndef TE_OMIT_OPTIONAL
WEBRTC_EXPORT int webrtc_dc_set_message_callback_ex(webrtc_peer_connection *pc, webrtc_data_channel *dc,
                                                    webrtc_dc_message_ex_cb cb, void *user) {
  int rc = int_entry("webrtc_dc_set_message_callback_ex", join({h(pc), h(dc), p((void *)cb), p(user)}), dc);
  if (dc) {
    std::lock_guard<std::mutex> lk(E().mu);
    // deliver prefers this callback to the plain one. Setting it to null makes later deliveries
    // fall back to the plain registration, if that has a callback.
    dc->ex = cb;
    dc->ex_user = user;
  }
  return rc;
}
#endif
WEBRTC_EXPORT int webrtc_config_add_ice_server(webrtc_rtc_config *config, const char *url, const char *username,
                                               const char *credential) {
  return int_entry("webrtc_config_add_ice_server", join({h(config), q(url), q(username), q(credential)}), config);
}
WEBRTC_EXPORT int webrtc_config_set_tcp_candidate_policy(webrtc_rtc_config *config, int policy) {
  return int_entry("webrtc_config_set_tcp_candidate_policy", join({h(config), n(policy)}), config);
}

}  // extern "C"
