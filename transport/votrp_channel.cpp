// Channels: every data channel the engine opens is wrapped, reported through on_channel, and
// delivers its messages with a receive-info record; sends use the engine's media-aware vector
// operations when it has them.
#include <limits.h>
#include <string.h>

#include <new>

#include "platform/alloc.h"
#include "transport/votrp_impl.h"

namespace {

// Plain engine messages carry no receive information: tr 1 marks that.
void dc_message_callback(void *user, const void *data, int32_t length) {
  // The user pointer is the channel that on_new_channel registered along with this callback.
  auto *ch = static_cast<votrp_channel *>(user);
  if (!ch) return;
  // The scope object lives until the end of the function, so it also spans the app's handler. If
  // it is not ok, the message is dropped.
  ConnCallbackScope scope(ch->conn);
  if (!scope.ok()) return;
  // The extended handler takes precedence, and a message goes to one handler only. Since a plain
  // message has no media, stream or frame details, those arguments are passed as 0.
  if (ch->extended.fn) {
    votrp_recv_info info;
    memset(&info, 0, sizeof info);
    info.tr = 1;
    ch->extended.fn(ch->conn, ch, ch->extended.user, 0, 0, 0, data, length, &info);
  } else if (ch->plain.fn) {
    ch->plain.fn(ch->conn, ch, ch->plain.user, data, length);
  }
}

// Translates the engine's receive record into the app's. With a null input the output is all
// zeros, including tr, which differs from the tr of 1 set for plain messages.
void map_recv_info(const webrtc_recv_info *in, votrp_recv_info *out) {
  memset(out, 0, sizeof *out);
  if (!in) return;
  out->tr = in->tr;
  out->pend_wait = in->pend_wait;
  out->sndbuf = in->sndbuf;
  // rtt .. retx keep their order in both records.
  constexpr size_t kTimesSize = offsetof(votrp_recv_info, retx) + sizeof out->retx - offsetof(votrp_recv_info, rtt);
  // The block copy below relies on matching layouts. A field added between rtt and retx in only
  // one record changes one of these distances and stops the build.
  static_assert(offsetof(webrtc_recv_info, retx) - offsetof(webrtc_recv_info, rtt) ==
                    offsetof(votrp_recv_info, retx) - offsetof(votrp_recv_info, rtt),
                "same order of rtt .. retx");
  memcpy(&out->rtt, &in->rtt, kTimesSize);
  out->pend_q = in->pend_q;
  out->value_58 = in->value_84;
  out->value_60 = in->value_86;
  // Two groups of the same shape fill the array: 4 bytes, 1 byte and 8 bytes at offsets 0, 4 and
  // 8, then again at 16, 20 and 24. Bytes 5 to 7 and 21 to 23 stay zero from the memset. Using
  // memcpy avoids any need for the byte array to be aligned.
  uint8_t *q = out->quality;
  memcpy(q + 0, &in->nq_value1, 4);
  memcpy(q + 4, &in->nq_value2, 1);
  memcpy(q + 8, &in->nq_value3, 8);
  memcpy(q + 16, &in->nq_value4, 4);
  memcpy(q + 20, &in->nq_value5, 1);
  memcpy(q + 24, &in->nq_value6, 8);
}

// Installed by votrp_channel_set_on_data_ex, with the channel as user pointer. It serves only the
// extended handler; without one the message goes no further on this path.
void dc_message_ex_callback(void *user, uint8_t media, uint8_t stream, int32_t ft, const void *data,
                            int32_t size, const webrtc_recv_info *engine_info) {
  auto *ch = static_cast<votrp_channel *>(user);
  if (!ch) return;
  votrp_connection *c = ch->conn;
  ConnCallbackScope scope(c);
  if (!scope.ok() || !ch->extended.fn) return;
  votrp_recv_info info;
  map_recv_info(engine_info, &info);
  conn_record_recv_stats(c, media, engine_info, &info);
  // The log line reads many fields, so an all-zero record takes the place of a missing one. The
  // statistics call above still gets the engine's own pointer, which may be null.
  webrtc_recv_info zero;
  memset(&zero, 0, sizeof zero);
  const webrtc_recv_info *e = engine_info ? engine_info : &zero;
  votrp_stat_log("votrp stat ondata-ex conn=%p ch=%p dc=%p dci=%u tr=%u media=%u stream=%u ft=%d size=%d "
                 "payload=%u off=%u peer=%u dbg=%u diff=%d rtt=%u one=%u sndbuf=%u fid=%u send_span=%u "
                 "recv_span=%u deliv=%u deliv_rtt=%u lrtt=%u prtt=%u nack=%u retx=%u pend_wait=%u "
                 "pend_q=%u peer_connection=%llu\n",
                 (void *)c, (void *)ch, (void *)ch->dc, (unsigned)e->dci, (unsigned)e->tr, (unsigned)media,
                 (unsigned)stream, (int)ft, (int)size, e->payload, e->off, (unsigned)e->peer,
                 (unsigned)e->dbg, (int)e->diff, e->rtt, e->one, e->sndbuf, e->fid, e->send_span,
                 e->recv_span, e->deliv, e->deliv_rtt, e->lrtt, e->prtt, e->nack, e->retx,
                 (unsigned)e->pend_wait, (unsigned)e->pend_q, conn_log_id(c));
  // info is a local variable, so the handler may use it only during the call and must copy what it
  // wants to keep.
  ch->extended.fn(c, ch, ch->extended.user, media, stream, ft, data, size, &info);
}

// Compares addresses over the slots in use. conn_close_channels sets the count to 0, so a closed
// channel is no longer found.
bool owns_channel(const votrp_connection *c, const votrp_channel *ch) {
  for (int i = 0; i < c->channel_count; i++)
    if (c->channels[i] == ch) return true;
  return false;
}

// The highest stream id a per-stream video setting accepts.
constexpr uint8_t kMaxVideoStreamId = 223;

// The checks shared by the per-stream video settings.
bool stream_target_ok(votrp_connection *c, votrp_channel *ch, uint8_t stream_id) {
  // The channel must name this connection and also be in its list, both sides must still have
  // their engine objects, and closing must not have begun. Stream 223 passes and 224 is refused.
  return c && ch && ch->conn == c && owns_channel(c, ch) && c->pc && ch->dc && !c->closing &&
         stream_id <= kMaxVideoStreamId;
}

// The user pointer is the registration made by votrp_channel_set_on_video_send_event. The event is
// passed on only if that registration is active, its channel is still listed and the stream id is
// the one it was made for.
void data_channel_video_send_event_callback(void *user, const webrtc_video_send_event *event) {
  auto *reg = static_cast<votrp_video_send_reg *>(user);
  if (!reg || !event) return;
  votrp_connection *c = reg->conn;
  ConnCallbackScope scope(c);
  if (!scope.ok() || !reg->active || !owns_channel(c, reg->channel) || event->stream_id != reg->stream_id)
    return;
  LuRtcVideoSendEvent copy;
  static_assert(sizeof copy == sizeof *event, "same 68-byte record");
  memcpy(&copy, event, sizeof copy);
  // Written after the memcpy, which would otherwise replace it with whatever the engine's record
  // held there.
  copy.size = sizeof copy;
  reg->fn(c, reg->channel, reg->user, &copy);
}

// Passes the app a copy in its own record type. The copy is local, so it is valid only while the
// handler runs.
void on_peer_video_stream_pressure(votrp_connection *c, const webrtc_video_stream_pressure *record) {
  if (!record || !c->on_pressure_stats) return;
  votrp_video_stream_pressure copy;
  static_assert(sizeof copy == sizeof *record, "same 64-byte record");
  memcpy(&copy, record, sizeof copy);
  const uint32_t size = sizeof copy;
  // The record starts with its own size, so the first four bytes are overwritten after the copy,
  // in the machine's byte order.
  memcpy(copy.bytes, &size, sizeof size);
  c->on_pressure_stats(c, c->on_pressure_stats_user, &copy);
}

// Fallback when the engine has no vector send: one message from all elements.
int send_gathered(votrp_channel *ch, const votrp_iovec *iov, int count) {
  // All elements are checked before anything is sent, so a bad one never leaves a partial message.
  // The sum is 64 bits wide: two elements of 2000000000 bytes give 4000000000, which does not wrap
  // and is refused as above INT_MAX.
  int64_t total = 0;
  for (int i = 0; i < count; i++) {
    if (iov[i].length < 0 || (iov[i].length > 0 && !iov[i].data)) return -1;
    total += iov[i].length;
    if (total > INT_MAX) return -1;
  }
  // A single element needs no joining and is sent from its own memory. Its data may be null when
  // the length is 0, so an empty string provides a valid pointer.
  if (count == 1) return g_engine.webrtc_dc_send(ch->dc, iov[0].data ? iov[0].data : "", iov[0].length);
  // Handles several elements that are all empty; it still sends one empty message and avoids an
  // allocation of size 0.
  if (total == 0) return g_engine.webrtc_dc_send(ch->dc, "", 0);
  auto *buffer = static_cast<uint8_t *>(My_malloc((size_t)total));
  if (!buffer) return -1;
  size_t off = 0;
  for (int i = 0; i < count; i++) {
    // Empty elements may have null data, which must not reach memcpy. Lengths 3, 0 and 5 are
    // placed at offsets 0, 3 and 3, for 8 bytes in total.
    if (iov[i].length > 0) memcpy(buffer + off, iov[i].data, (size_t)iov[i].length);
    off += (size_t)iov[i].length;
  }
  int rc = g_engine.webrtc_dc_send(ch->dc, buffer, (int32_t)total);
  My_free(buffer);
  return rc;
}

const webrtc_iovec *engine_iov(const votrp_iovec *iov) {
  // The array is reinterpreted, not converted, so the result points to the app's own memory. The
  // check catches a change in element size; the order of the fields must be kept equal by hand.
  static_assert(sizeof(votrp_iovec) == sizeof(webrtc_iovec), "same element layout");
  return reinterpret_cast<const webrtc_iovec *>(iov);
}

void count_sent(votrp_channel *ch, int rc) {
  // Only positive results are byte counts. A result of -1 cast to unsigned would wrap the total
  // down by one. Relaxed order is enough for a counter that does not guard other data.
  if (rc > 0) ch->bytes_sent.fetch_add((uint64_t)rc, std::memory_order_relaxed);
}

// An audio or data send through the engine's stream operation, or a plain vector send when the
// engine lacks it.
using StreamSend = int (*)(webrtc_data_channel *dc, uint8_t stream_id, const webrtc_iovec *iov, int count);
int send_stream(votrp_connection *conn, votrp_channel *channel, StreamSend engine_send, uint8_t stream_id,
                const votrp_iovec *iov, int count) {
  if (!iov || count <= 0 || !channel) return -1;
  // The fallback drops stream_id. It also counts the bytes itself, so its result is returned
  // directly rather than counted twice, and it logs the case of a missing engine channel.
  if (!channel->dc || !engine_send) return votrp_channel_sendv(conn, channel, iov, count);
  int rc = engine_send(channel->dc, stream_id, engine_iov(iov), count);
  count_sent(channel, rc);
  return rc;
}

}  // namespace

namespace {

// Wraps a channel that the engine has opened. The wrapper is filled in, listed and connected to
// messages before the app hears of it, so on_channel receives a channel that is ready for use.
void on_new_channel(votrp_connection *c, webrtc_data_channel *dc) {
  if (!dc) return;
  const char *label = g_engine.webrtc_dc_get_label ? g_engine.webrtc_dc_get_label(dc) : nullptr;
  c->channel_opened = 1;
  // The timer is stopped once, by the first channel to open. This comes before the list and
  // allocation checks, so it happens even if the channel cannot be wrapped.
  if (!c->timer_stopped) {
    c->timer_stopped = 1;
    g_engine.webrtc_pc_stop_timer(c->pc);
  }
  char shown[sizeof(votrp_channel::label)];
  (void)copy_text(shown, sizeof shown, label);  // labels keep at most 15 characters
  // This bounds the write into c->channels. The check in votrp_channel_new is not enough, because
  // channel_count grows only here and several requests can pass before the first one opens.
  if (c->channel_count >= VOTRP_MAX_CHANNELS) {
    votrp_stat_log("votrp stat channel-create-failed conn=%p dc=%p label=%s reason=list_full "
                   "channel_count=%d local=%s remote=%s peer_connection=%llu\n",
                   (void *)c, (void *)dc, peer_text(shown).text, c->channel_count, peer_text(c->local_id).text,
                   peer_text(c->remote_id).text, conn_log_id(c));
    return;
  }
  // Raw memory comes from the project's allocator, and placement new then constructs the members
  // in it, including the atomic byte counter. It must therefore be released with My_free, not
  // delete.
  void *mem = My_calloc(1, sizeof(votrp_channel));
  auto *ch = mem ? new (mem) votrp_channel() : nullptr;
  if (!ch) {
    votrp_stat_log("votrp stat channel-create-failed conn=%p dc=%p label=%s reason=alloc local=%s "
                   "remote=%s peer_connection=%llu\n",
                   (void *)c, (void *)dc, peer_text(shown).text, peer_text(c->local_id).text,
                   peer_text(c->remote_id).text, conn_log_id(c));
    return;
  }
  ch->dc = dc;
  ch->conn = c;
  memcpy(ch->label, shown, sizeof ch->label);
  c->channels[c->channel_count++] = ch;
  // The channel is the user pointer for messages, so its fields are set before registration; a
  // message could arrive as soon as the engine has the callback.
  webrtc_dc_message_registration reg = {dc_message_callback, ch};
  g_engine.webrtc_dc_set_message_callback(c->pc, dc, &reg);
  // A report needs a signalling session and a label from the engine. The text sent is the
  // shortened copy, not the full label.
  if (label && c->session && g_engine.webrtc_session_report_data_channel_created) {
    votrp_log(VOTRP_LOG_DEBUG, "VOTRP: Reporting data channel created: %s\n", peer_text(ch->label).text);
    g_engine.webrtc_session_report_data_channel_created(c->session, ch->label);
  }
  votrp_log(VOTRP_LOG_INFO, "VOTRP: Data channel open, notifying app label='%s' peer_connection=%llu\n",
            peer_text(ch->label).text, conn_log_id(c));
  votrp_stat_log("votrp stat channel-create conn=%p channel=%p dc=%p label=%s channel_count=%d local=%s "
                 "remote=%s peer_connection=%llu\n",
                 (void *)c, (void *)ch, (void *)dc, peer_text(ch->label).text, c->channel_count,
                 peer_text(c->local_id).text, peer_text(c->remote_id).text,
                 conn_log_id(c));
  // Comes last so that the app can set data handlers or send from inside this callback.
  if (c->on_channel) c->on_channel(c, ch, c->on_channel_user);
}

}  // namespace

// Gives the engine a function of the signature it expects, and lets on_new_channel run only
// through the connection guard.
void pc_new_channel_callback(void *user, webrtc_data_channel *dc) {
  conn_guarded<on_new_channel, webrtc_data_channel *>(user, dc);
}

void conn_close_channels(votrp_connection *c) {
  for (int i = 0; i < c->channel_count; i++) {
    votrp_channel *ch = c->channels[i];
    for (votrp_video_send_reg *reg = ch->video_send_events; reg;) {
      // The link is read first because reg is freed before the loop moves on.
      votrp_video_send_reg *next = reg->next;
      // The engine holds reg as user pointer, so its callback is cleared before the memory goes
      // away.
      if (g_engine.webrtc_dc_set_video_send_event_callback)
        g_engine.webrtc_dc_set_video_send_event_callback(c->pc, ch->dc, reg->stream_id, nullptr, nullptr);
      My_free(reg);
      reg = next;
    }
    // The engine channel is closed before its wrapper is freed, because the message callbacks
    // carry the wrapper as their user pointer.
    g_engine.webrtc_dc_close(ch->dc);
    My_free(ch);
    c->channels[i] = nullptr;
  }
  // With the count at 0, a second call finds nothing to close and owns_channel rejects old
  // pointers.
  c->channel_count = 0;
}

// Only asks the engine for a channel. The usable object arrives later through on_new_channel and
// the app's on_channel, and a refusal shows up only in the logs.
void votrp_channel_new(votrp_connection *conn, const char *label) {
  if (!conn || !label || !g_ctx.initialized) {
    votrp_stat_log("votrp stat channel-create-request-failed conn=%p label=%s reason=invalid_arg "
                   "initialized=%u\n",
                   (void *)conn, peer_text(votrp_or(label, "NULL")).text, (unsigned)g_ctx.initialized);
    return;
  }
  votrp_connection *c = conn;
  if (!c->pc) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: No peer connection for channel creation\n");
    votrp_stat_log("votrp stat channel-create-request-failed conn=%p label=%s reason=no_peer_connection "
                   "peer_connection=%llu\n",
                   (void *)c, peer_text(label).text, conn_log_id(c));
    return;
  }
  // channel_count covers channels already open, so requests still under way are not included.
  if (c->channel_count > VOTRP_MAX_CHANNELS - 1) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: Max channel count reached peer_connection=%llu\n", conn_log_id(c));
    votrp_stat_log("votrp stat channel-create-request-failed conn=%p pc=%p label=%s reason=max_channels "
                   "channel_count=%d peer_connection=%llu\n",
                   (void *)c, (void *)c->pc, peer_text(label).text, c->channel_count, conn_log_id(c));
    return;
  }
  g_engine.webrtc_create_data_channel(c->pc, label);
  votrp_stat_log("votrp stat channel-create-request conn=%p pc=%p label=%s ret=0 channel_count=%d "
                 "peer_connection=%llu\n",
                 (void *)c, (void *)c->pc, peer_text(label).text, c->channel_count, conn_log_id(c));
  votrp_log(VOTRP_LOG_INFO, "VOTRP: Requested data channel '%s' peer_connection=%llu\n", peer_text(label).text,
            conn_log_id(c));
}

const char *votrp_channel_get_label(votrp_channel *channel) { return channel ? channel->label : ""; }

void votrp_channel_set_on_data(votrp_connection *, votrp_channel *channel, votrp_on_data fn, void *user) {
  // This handler is used only while no extended handler is set, since dc_message_callback tries
  // that one first.
  if (channel) channel->plain = {fn, user};
}

void votrp_channel_set_on_data_ex(votrp_connection *, votrp_channel *channel, votrp_on_data_ex fn, void *user) {
  if (!channel) return;
  // Stored before the engine callback is registered, so that a message arriving at once finds the
  // handler. If the engine has no extended callback, dc_message_callback still serves this
  // handler, with zeros for the details.
  channel->extended = {fn, user};
  if (channel->dc && channel->conn && g_engine.webrtc_dc_set_message_callback_ex)
    g_engine.webrtc_dc_set_message_callback_ex(channel->conn->pc, channel->dc, dc_message_ex_callback, channel);
}

int votrp_channel_sendv(votrp_connection *conn, votrp_channel *channel, const votrp_iovec *iov, int count) {
  (void)conn;
  votrp_log(VOTRP_LOG_DEBUG, "votrp_channel_sendv enter\n");
  if (!iov || count <= 0 || !channel) {
    votrp_log(VOTRP_LOG_ERROR, "votrp_channel_sendv error args...\n");
    return -1;
  }
  if (!channel->dc) {
    votrp_log(VOTRP_LOG_ERROR, "votrp_channel_sendv no dc...\n");
    return -1;
  }
  // With the engine's vector send the elements go out as they are; otherwise send_gathered joins
  // them into one message.
  int rc = g_engine.webrtc_dc_sendv ? g_engine.webrtc_dc_sendv(channel->dc, engine_iov(iov), count)
                              : send_gathered(channel, iov, count);
  count_sent(channel, rc);
  return rc;
}

int votrp_channel_video_sndv(votrp_connection *conn, votrp_channel *channel, uint8_t stream_id,
                             uint32_t frame_param, const votrp_iovec *iov, int count) {
  if (!iov || count <= 0 || !channel) return -1;
  // The fallback sends the same bytes without stream_id and frame_param, and does its own
  // counting.
  if (!channel->dc || !g_engine.webrtc_dc_video_sndv) return votrp_channel_sendv(conn, channel, iov, count);
  int rc = g_engine.webrtc_dc_video_sndv(channel->dc, stream_id, frame_param, engine_iov(iov), count);
  count_sent(channel, rc);
  return rc;
}

int votrp_channel_audio_sndv(votrp_connection *conn, votrp_channel *channel, uint8_t stream_id,
                             const votrp_iovec *iov, int count) {
  // The engine pointer may be null here; send_stream checks it and falls back to the plain vector
  // send.
  return send_stream(conn, channel, g_engine.webrtc_dc_audio_sndv, stream_id, iov, count);
}

int votrp_channel_data_sndv(votrp_connection *conn, votrp_channel *channel, uint8_t stream_id,
                            const votrp_iovec *iov, int count) {
  return send_stream(conn, channel, g_engine.webrtc_dc_data_sndv, stream_id, iov, count);
}

int64_t votrp_channel_get_used_send_buffer_size(votrp_channel *channel) {
  if (!channel || !channel->dc || !g_engine.webrtc_dc_get_buffered_amount) return 0;
  const int64_t amount = g_engine.webrtc_dc_get_buffered_amount(channel->dc);
  // A negative amount is reported as 0, the same value as for a missing channel, so callers cannot
  // tell these cases apart from an empty buffer.
  return amount > 0 ? amount : 0;
}

int votrp_channel_set_on_video_send_event(votrp_connection *conn, votrp_channel *channel, uint8_t stream_id,
                                          votrp_on_video_send_event fn, void *user) {
  if (!stream_target_ok(conn, channel, stream_id) || !fn || !g_engine.webrtc_dc_set_video_send_event_callback)
    return -1;
  // Each stream of a channel has at most one registration. A second request is refused instead of
  // replacing the first, and the entry stays until conn_close_channels frees it.
  for (votrp_video_send_reg *r = channel->video_send_events; r; r = r->next)
    if (r->stream_id == stream_id) return -1;
  auto *reg = static_cast<votrp_video_send_reg *>(My_calloc(1, sizeof(votrp_video_send_reg)));
  if (!reg) return -1;
  reg->active = 1;
  reg->stream_id = stream_id;
  reg->conn = conn;
  reg->channel = channel;
  reg->fn = fn;
  reg->user = user;
  reg->next = channel->video_send_events;
  // The entry is complete and linked before the engine receives it, since events may begin as soon
  // as registration succeeds.
  channel->video_send_events = reg;
  if (g_engine.webrtc_dc_set_video_send_event_callback(conn->pc, channel->dc, stream_id,
                                                 data_channel_video_send_event_callback, reg) == 0)
    return 0;
  // reg was placed at the head of the list, so moving the head to its successor removes it before
  // the memory is freed.
  channel->video_send_events = reg->next;
  My_free(reg);
  return -1;
}

int votrp_channel_set_video_bitrate_config(votrp_connection *conn, votrp_channel *channel, uint8_t stream_id,
                                           uint32_t min_bps, uint32_t max_bps, uint32_t start_bps) {
  // The limits must satisfy 0 < min <= start <= max, though start is the last argument. With min
  // 300000 and max 2500000, a start of 1000000 passes and 3000000 is refused.
  if (!stream_target_ok(conn, channel, stream_id) || min_bps == 0 || min_bps > start_bps ||
      start_bps > max_bps || !g_engine.webrtc_dc_set_video_bitrate_config)
    return -1;
  return g_engine.webrtc_dc_set_video_bitrate_config(conn->pc, channel->dc, stream_id, min_bps, max_bps, start_bps);
}

void votrp_connection_set_on_peer_video_stream_pressure_stats(votrp_connection *conn,
                                                              votrp_on_pressure_stats fn, void *user) {
  if (!conn) return;
  // Handler and user pointer are stored before the engine callback is set, so an early record
  // finds both. A null fn clears the engine callback too.
  conn->on_pressure_stats = fn;
  conn->on_pressure_stats_user = user;
  if (conn->pc && g_engine.webrtc_set_on_peer_video_stream_pressure_stats)
    g_engine.webrtc_set_on_peer_video_stream_pressure_stats(
        conn->pc, fn ? conn_guarded<on_peer_video_stream_pressure, const webrtc_video_stream_pressure *> : nullptr,
        conn);
}
