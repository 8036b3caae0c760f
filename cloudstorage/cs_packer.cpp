// Feed loop and slice closing of the packer. Runs on the packer thread with svc_lock held; the
// ring's own lock is taken inside each ring call.
#include "cloudstorage/cs_packer.h"

#include <string.h>

#include "platform/random.h"
#include "cloudstorage/cs_ring.h"
#include "cloudstorage/cs_stream.h"
#include "cloudstorage/cs_upload_stat.h"
#include "platform/alloc.h"

namespace {
constexpr uint32_t kStreamingMode = 1;

bool is_video(uint8_t code) { return code >= LUCS_MEDIA_VIDEO_MIN && code <= LUCS_MEDIA_VIDEO_MAX; }
bool is_key_video(const cs_ring_entry *e) {
  return e->media_code == LUCS_MEDIA_VIDEO_ALL_KEY || (is_video(e->media_code) && (e->flags & LUCS_FRAME_FLAG_KEY));
}

void refill_iv(cs_packer *p) {
  if (p->fixed_iv) return;
  // A failed generator leaves a zero IV: the segment stays readable, only less private.
  lu_random_bytes(p->next_iv, sizeof p->next_iv);
  p->next_iv_len = kCsIvLen;
}

// A frame read and not written: it belongs to the open slice's loss, or to the run outside slices.
void note_lost(cs_packer *p, uint64_t ts, uint64_t frames = 1) {
  if (frames == 0) return;
  if (p->slice_open) {
    p->slice_lost += frames;
    return;
  }
  cs_lost_run &run = p->orphans;
  if (run.count == 0 || ts < run.first_ms) run.first_ms = ts;
  if (ts > run.last_ms) run.last_ms = ts;
  run.count += frames;
}

void count_video_drop(cs_packer *p) {
  if (!p->stream_size) {
    ++p->drops.write_failed;  // a buffered writer only refuses when memory runs out
    return;
  }
  ++p->drops.video_stream_full;
  cs_upload_stats_video_drop(p->stats, kStreamingMode);
}

// Closes the open slice into *out; rebase chooses whether the next slice starts a new grid.
void close_slice(cs_packer *p, cs_slice *out, bool rebase) {
  memset(out, 0, sizeof *out);
  const cs_file &w = p->writer;
  out->media_ms = (w.frame_count > 0 && w.last_ts > w.first_ts) ? w.last_ts - w.first_ts : 0;
  out->lost_frames = p->slice_lost;
  p->slice_lost = 0;
  if (p->cur_stream) {
    cs_file_close(&p->writer, nullptr, nullptr);
    out->stream = p->cur_stream;
    out->size = out->file_size = cs_stream_buf_total(p->cur_stream);
    cs_stream_buf_mark_closed(p->cur_stream, out->media_ms);
    if (p->unenqueued_stream == p->cur_stream) p->unenqueued_stream = nullptr;
    p->cur_stream = nullptr;
    p->dropping = 0;
  } else {
    cs_file_close(&p->writer, &out->data, &out->size);
    out->file_size = out->size;
    p->last_slice_bytes = out->size;
  }
  p->slice_open = 0;
  out->start_ms = p->slice_start_ms;
  out->end_ms = p->slice_start_ms + kCsSliceMs;
  p->next_start_ms = out->end_ms;
  if (rebase) {
    p->resync = 1;
  } else {
    p->slice_start_ms = out->end_ms;
  }
  p->kf_gate = 0;
}

// Opens the writer of a new streaming slice; false when the frame has to be skipped.
bool open_stream_writer(cs_packer *p, bool encrypted, const uint8_t *key) {
  cs_stream_buf *buf = cs_stream_buf_create(p->stream_size);
  if (!buf) return false;
  p->dropping = 0;
  p->cur_stream = p->unenqueued_stream = buf;
  if (cs_file_open_sink(&p->writer, buf, encrypted, p->next_iv, encrypted ? p->next_iv_len : 0, key) == 0) return true;
  cs_file_close(&p->writer, nullptr, nullptr);
  const bool enqueued = cs_stream_buf_is_enqueued(buf);
  if (p->unenqueued_stream == buf) p->unenqueued_stream = nullptr;
  if (!enqueued) cs_stream_buf_destroy(buf);
  p->cur_stream = nullptr;
  p->dropping = 0;
  return false;
}

// Memory for a buffered slice: the last slice's size and an eighth more (bitrates vary from
// slice to slice), so a steady stream fills one allocation without growing or over-reserving.
uint64_t slice_memory(const cs_packer *p) {
  if (p->last_slice_bytes == 0) return kCsSliceInitialMemory;
  return p->last_slice_bytes + p->last_slice_bytes / 8 + kCsSliceInitialMemory;
}

// Opens a slice for the frame at ts: false (and the next slice re-bases) when it cannot be had.
bool open_slice(cs_packer *p, const uint8_t *key, uint64_t ts) {
  const bool encrypted = key != nullptr;
  bool opened;
  if (p->stream_size) {
    opened = open_stream_writer(p, encrypted, key);
  } else {
    opened = cs_file_open(&p->writer, nullptr, encrypted, p->next_iv, encrypted ? p->next_iv_len : 0, key,
                          slice_memory(p)) == 0;
    if (!opened) cs_file_close(&p->writer, nullptr, nullptr);
  }
  if (!opened) {
    p->slice_open = 0;
    p->resync = 1;
    return false;
  }
  p->slice_open = 1;
  uint64_t start;
  if (p->resync) {
    start = p->next_start_ms > ts ? p->next_start_ms : ts;
  } else {
    start = p->slice_start_ms ? p->slice_start_ms : ts;
  }
  p->slice_start_ms = start > p->floor_ms ? start : p->floor_ms;
  p->resync = 0;
  refill_iv(p);
  return true;
}

enum class Cut { kNone, kGrid, kRebase };

Cut cut_for(const cs_packer *p, const cs_ring_entry *e) {
  if (is_video(e->media_code)) {
    // A gap only counts after a written frame: an open slice may still be waiting for its first.
    if (p->writer.frame_count > 0 && e->timestamp_ms > p->writer.last_ts + kCsVideoGapMs) return Cut::kRebase;
    if (e->timestamp_ms >= p->slice_start_ms + kCsSliceMs) return Cut::kGrid;
    return Cut::kNone;
  }
  return e->timestamp_ms >= p->slice_start_ms + kCsAudioOnlyMs ? Cut::kRebase : Cut::kNone;
}

enum class Admit { kWrite, kHold, kDrop };

Admit admission(cs_packer *p, const cs_ring_entry *e) {
  const bool video = is_video(e->media_code);
  if (!video) return Admit::kWrite;
  if (is_key_video(e)) {
    if (p->kf_gate) p->kf_seen[e->stream_index] = 1;
    return Admit::kWrite;
  }
  if (p->kf_gate && !p->kf_seen[e->stream_index]) return Admit::kHold;
  if (p->dropping) {
    count_video_drop(p);
    note_lost(p, e->timestamp_ms);
    return Admit::kDrop;
  }
  return Admit::kWrite;
}

// A full stream buffer is worth waiting for while its upload goes on and the frame can fit at all.
bool worth_waiting(const cs_packer *p, const cs_ring_entry *e) {
  const uint64_t needed = kCsFileFrameHeader + cs_file_stored_len(e->payload_len, p->writer.encrypted);
  return needed <= p->stream_size && !cs_stream_buf_is_dead(p->cur_stream, nullptr);
}

// Writes the frame into the open slice; false when it has to wait for room (nothing written).
bool write_frame(cs_packer *p, const cs_ring_entry *e, const uint8_t *data) {
  const bool video = is_video(e->media_code);
  const int64_t rc =
      cs_file_write_frame(&p->writer, e->stream_index, e->media_code, e->flags, e->timestamp_ms, data, e->payload_len);
  if (rc == -2 && worth_waiting(p, e)) return false;
  if (rc < 0) note_lost(p, e->timestamp_ms);
  if (rc == -2) {
    // No room will come: the frame is lost and video waits for its next key frame.
    if (video) {
      count_video_drop(p);
      p->dropping = 1;
    } else {
      ++p->drops.audio_stream_full;
    }
  } else if (rc < 0) {
    ++p->drops.write_failed;
    if (video) p->dropping = 1;
  } else if (video) {
    p->dropping = 0;
  }
  return true;
}

// Moves the release point past the current frame; frames held before it are lost with it.
void consume(cs_packer *p, const cs_ring_cursor *cursor, uint32_t *consumed, uint64_t *held, uint64_t ts) {
  *consumed = cursor->pos;
  p->drops.video_held_by_gate += *held;
  note_lost(p, ts, *held);
  *held = 0;
}

int feed(cs_packer *p, cs_ring *ring, const uint8_t *key, cs_slice *out, int max_slices, int max_frames,
         const uint32_t *end) {
  if (!p || !ring || !out || max_slices <= 0 || max_frames <= 0) return -1;
  cs_ring_cursor cursor;
  cs_ring_begin(ring, &cursor);
  if (end) cursor.end = *end;
  uint32_t consumed = cursor.pos;
  int produced = 0;
  int frames = 0;
  // Frames held by the gate in this pass: lost once a later frame is consumed past them, read
  // again on the next pass otherwise.
  uint64_t held = 0;
  p->blocked = 0;
  for (;;) {
    const uint8_t *data = nullptr;
    const cs_ring_entry *e = cs_ring_next(ring, &cursor, &data);
    if (!e) break;
    if (++frames > max_frames) break;
    if (p->slice_open) {
      const Cut cut = cut_for(p, e);
      if (cut != Cut::kNone) {
        if (produced == max_slices) break;
        close_slice(p, &out[produced++], cut == Cut::kRebase);
      }
    }
    if (!p->slice_open) {
      if (!is_video(e->media_code)) {
        ++p->drops.audio_without_slice;  // audio never opens a slice
        note_lost(p, e->timestamp_ms);
        consume(p, &cursor, &consumed, &held, e->timestamp_ms);
        continue;
      }
      if (produced == max_slices) break;
      if (!open_slice(p, key, e->timestamp_ms)) {
        ++p->drops.write_failed;
        note_lost(p, e->timestamp_ms);
        consume(p, &cursor, &consumed, &held, e->timestamp_ms);
        continue;
      }
    }
    const Admit admit = admission(p, e);
    if (admit == Admit::kHold) {
      ++held;
      continue;
    }
    if (admit == Admit::kWrite && !write_frame(p, e, data)) {
      p->blocked = 1;  // this frame and those held before it are read again on the next feed
      break;
    }
    consume(p, &cursor, &consumed, &held, e->timestamp_ms);
  }
  cs_ring_release(ring, consumed);
  return produced;
}
}  // namespace

void cs_packer_init(cs_packer *p) {
  if (!p) return;
  cs_file_close(&p->writer, nullptr, nullptr);
  if (p->cur_stream && !cs_stream_buf_is_enqueued(p->cur_stream)) cs_stream_buf_destroy(p->cur_stream);
  cs_upload_stats *stats = p->stats;
  const uint64_t floor_ms = p->floor_ms;
  const cs_packer_drops drops = p->drops;
  const cs_lost_run orphans = p->orphans;  // not reported yet
  const uint64_t last_slice_bytes = p->last_slice_bytes;
  memset(p, 0, sizeof *p);
  p->last_slice_bytes = last_slice_bytes;
  mbedtls_aes_init(&p->writer.aes);
  p->stats = stats;
  p->floor_ms = floor_ms;
  p->drops = drops;
  p->orphans = orphans;
  p->kf_gate = 1;
  refill_iv(p);
}

void cs_packer_enable_stream(cs_packer *p, uint64_t size) {
  if (p) p->stream_size = size;
}

cs_lost_run cs_packer_take_orphans(cs_packer *p) {
  cs_lost_run run{};
  if (!p) return run;
  run = p->orphans;
  p->orphans = cs_lost_run{};
  return run;
}

int cs_packer_feed(cs_packer *p, cs_ring *ring, const uint8_t *key, cs_slice *out, int max_slices, int max_frames) {
  return feed(p, ring, key, out, max_slices, max_frames, nullptr);
}

int cs_packer_feed_until(cs_packer *p, cs_ring *ring, const uint8_t *key, cs_slice *out, int max_slices,
                         int max_frames, uint32_t end) {
  return feed(p, ring, key, out, max_slices, max_frames, &end);
}

int cs_packer_flush(cs_packer *p, cs_slice *out, int max) {
  if (!p || !out || max <= 0 || !p->slice_open) return 0;
  close_slice(p, out, true);
  return 1;
}

int cs_packer_run(cs_ring *ring, cs_slice *out, int max, const uint8_t *key, const uint8_t *iv, int iv_len,
                  uint8_t *kf_state, int *gate) {
  if (!ring || !out || max <= 0) return -1;
  cs_packer p;
  memset(&p, 0, sizeof p);
  cs_packer_init(&p);
  p.fixed_iv = 1;
  memset(p.next_iv, 0, sizeof p.next_iv);
  p.next_iv_len = 0;
  if (iv) {
    p.next_iv_len = static_cast<uint8_t>(iv_len < 0 ? 0 : (iv_len > kCsIvLen ? kCsIvLen : iv_len));
    memcpy(p.next_iv, iv, p.next_iv_len);
  }
  if (kf_state) memcpy(p.kf_seen, kf_state, sizeof p.kf_seen);
  if (gate && *gate == 0) p.kf_gate = 0;
  int produced = 0;
  for (;;) {
    const int n = cs_packer_feed(&p, ring, key, out + produced, max - produced, 1 << 30);
    if (n <= 0) break;
    produced += n;
    if (produced == max) break;
  }
  if (produced < max) produced += cs_packer_flush(&p, out + produced, max - produced);
  if (kf_state) memcpy(kf_state, p.kf_seen, sizeof p.kf_seen);
  if (gate) *gate = p.kf_gate;
  cs_packer_init(&p);  // releases a slice left open when out was full
  cs_file_close(&p.writer, nullptr, nullptr);
  return produced;
}

void cs_slices_free(cs_slice *slices, int n) {
  if (!slices) return;
  for (int i = 0; i < n; ++i) {
    Mx_free(slices[i].data);
    slices[i].data = nullptr;
    cs_stream_buf_destroy(slices[i].stream);
    slices[i].stream = nullptr;
  }
}
