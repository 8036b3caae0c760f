#include "platform/logfile.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "platform/alloc.h"
#include "platform/text_builder.h"
#include "platform/vesk_compat.h"

namespace {
constexpr int kRecordBuffer = 512;
constexpr int kRotateBlock = 8192;
constexpr char kColourReset[] = "\x1b[0m";
constexpr int kColourResetLen = 4;

std::atomic<int> loglevel{4};
std::atomic<int> _opts{LOG_OPT_CONSOLE};
std::atomic<int> _prev_log_eol{1};
std::atomic<LogfCallback> _log_cb{nullptr};
// A static lock so that it exists before any configuration and outlives every record.
std::mutex _lck_log;  // leaf, never held while calling out: _fpLogFile, _max_file_size, the file's bytes
FILE *_fpLogFile = nullptr;
int _max_file_size = 0;

const char *colour_of(int level) {
  switch (level) {
    case 1: return "\x1b[1;31m";
    case 2: return "\x1b[1;33m";
    case 3: return "\x1b[1;32m";
    case 6: return "\x1b[1;34m";
    default: return nullptr;
  }
}

bool gets_colour_reset(int level) { return (level >= 0 && level <= 3) || level == 6; }

// Every field is reduced to its digits first, so the stamp always fits its 19 characters.
void make_time_stamp(char *out, size_t size) {
  struct tm t;
  int ms = 0;
  lurtc_vesk_localtime_ms(&t, &ms);
  TextBuilder tb;
  text_builder_init(&tb, out, size);
  text_builder_appendf(&tb, "%02d-%02d %02d:%02d:%02d.%03d", (t.tm_mon + 1) % 100, t.tm_mday % 100, t.tm_hour % 100,
                       t.tm_min % 100, t.tm_sec % 100, ms % 1000);
}

// Writes the leading line feed, colour and "[stamp] [tag] " into out; returns the length. The
// prefix is bounded by the record's work buffer: a tag too long for it is cut there.
int genLogHead(char *out, int size, int level_word, const char *stamp, const char *tag) {
  const bool continuation = (level_word & LOG_CONTINUATION) != 0;
  TextBuilder tb;
  text_builder_init(&tb, out, static_cast<size_t>(size));
  if (!_prev_log_eol.load(std::memory_order_relaxed) && !continuation) text_builder_append(&tb, "\n");
  if (const char *colour = colour_of(level_word & LOG_LEVEL_MASK)) text_builder_append(&tb, colour);
  if (!continuation) text_builder_appendf(&tb, "[%s] [%s] ", stamp, tag ? tag : "");
  return static_cast<int>(tb.len);
}

// Formats the message into out (size bytes) and inserts the colour reset before the trailing
// line break when there is room for it. Returns the length it would need, or -1.
int genLogFmtLine(char *out, int size, int level, const char *format, va_list args) {
  int n = vsnprintf(out, static_cast<size_t>(size), format, args);
  if (n < 0) return -1;
  if (!gets_colour_reset(level) || size - n < kColourResetLen + 1) return n;
  int at = n;
  if (n >= 2 && out[n - 2] == '\r' && out[n - 1] == '\n') {
    at = n - 2;
  } else if (n >= 1 && out[n - 1] == '\n') {
    at = n - 1;
  }
  memmove(out + at + kColourResetLen, out + at, static_cast<size_t>(n - at) + 1);
  memcpy(out + at, kColourReset, kColourResetLen);
  return n + kColourResetLen;
}

// Drops the oldest half-threshold of bytes once the file has grown past the threshold.
void _scrollLog() {
  if (!_fpLogFile || _max_file_size == 0) return;
  long end = ftell(_fpLogFile);
  if (end <= _max_file_size) return;
  static char block[kRotateBlock];
  long src = _max_file_size / 2;
  long dst = 0;
  while (src < end) {
    size_t want = static_cast<size_t>(end - src < kRotateBlock ? end - src : kRotateBlock);
    fseek(_fpLogFile, src, SEEK_SET);
    size_t got = fread(block, 1, want, _fpLogFile);
    if (got == 0) break;
    fseek(_fpLogFile, dst, SEEK_SET);
    fwrite(block, 1, got, _fpLogFile);
    src += static_cast<long>(got);
    dst += static_cast<long>(got);
  }
  fflush(_fpLogFile);
  lurtc_vesk_ftruncate(lurtc_vesk_file_descriptor(_fpLogFile), dst);
  fseek(_fpLogFile, dst, SEEK_SET);
}

void write_file_sink(const char *text, size_t length) {
  std::lock_guard<std::mutex> hold(_lck_log);
  if (!_fpLogFile) return;
  fwrite(text, 1, length, _fpLogFile);
  fflush(_fpLogFile);
  _scrollLog();
}

// Console and file receive the bytes; the callback is left to the caller because some records
// reach it in several pieces.
void write_stream_sinks(const char *text, size_t length) {
  write_file_sink(text, length);
  if (_opts.load(std::memory_order_relaxed) & LOG_OPT_CONSOLE) {
    fwrite(text, 1, length, stdout);
    fflush(stdout);
  }
}

void emit_piece(const char *text, int length) {
  write_stream_sinks(text, static_cast<size_t>(length));
  if (LogfCallback cb = _log_cb.load(std::memory_order_acquire)) cb(text, length);
}

bool level_enabled(int level_word) {
  return loglevel.load(std::memory_order_relaxed) >= (level_word & LOG_LEVEL_MASK);
}

int make_head(char *out, int level_word, const char *tag) {
  char stamp[32] = "";
  if (!(level_word & LOG_CONTINUATION)) make_time_stamp(stamp, sizeof stamp);
  return genLogHead(out, kRecordBuffer, level_word, stamp, tag);
}
}  // namespace

void vLogf(int level, const char *tag, const char *format, va_list args) {
  if (!format) return;
  const int lvl = level & LOG_LEVEL_MASK;
  char record[kRecordBuffer];
  const int head = make_head(record, level, tag);

  va_list again;
  va_copy(again, args);
  int body = genLogFmtLine(record + head, kRecordBuffer - head, lvl, format, args);
  if (body < 0) {
    va_end(again);
    return;
  }
  char *out = record;
  char *large = nullptr;
  if (head + body >= kRecordBuffer) {
    // Too long for the stack buffer: build the whole record again in a block of its size.
    large = static_cast<char *>(Mx_malloc(static_cast<size_t>(head) + static_cast<size_t>(body) + 1));
    if (!large) {
      va_end(again);
      return;
    }
    memcpy(large, record, static_cast<size_t>(head));
    body = genLogFmtLine(large + head, body + 1, lvl, format, again);
    out = large;
  }
  va_end(again);
  if (body >= 0) emit_piece(out, head + body);
  Mx_free(large);

  size_t flen = strlen(format);
  _prev_log_eol.store(flen > 0 && format[flen - 1] == '\n', std::memory_order_relaxed);
}

void Logf(int level, const char *tag, const char *format, ...) {
  if (!level_enabled(level)) return;
  va_list args;
  va_start(args, format);
  vLogf(level, tag, format, args);
  va_end(args);
}

void LogfSetLevel(int level) { loglevel.store(level, std::memory_order_relaxed); }
int LogfGetLevel(void) { return loglevel.load(std::memory_order_relaxed); }
void LogfSetCallback(LogfCallback cb) { _log_cb.store(cb, std::memory_order_release); }

void LogfConfig(int opts, const char *path, int max_size) {
  if ((opts & LOG_OPT_FILE) && path) {
    std::lock_guard<std::mutex> hold(_lck_log);
    if (_fpLogFile) fclose(_fpLogFile);  // reconfiguring replaces the old file
    // Binary: the rotation counts bytes, which a text-mode stream on Windows would change.
    _fpLogFile = fopen(path, "w+b");
    if (max_size != 0) _max_file_size = max_size;
    _opts.store(opts, std::memory_order_relaxed);
    return;
  }
  if (!(opts & LOG_OPT_FILE)) {
    std::lock_guard<std::mutex> hold(_lck_log);
    if (_fpLogFile) fclose(_fpLogFile);
    _fpLogFile = nullptr;
  }
  _opts.store(opts & ~LOG_OPT_FILE, std::memory_order_relaxed);
}

void LogfClose(void) {
  std::lock_guard<std::mutex> hold(_lck_log);
  if (_fpLogFile) fclose(_fpLogFile);
  _fpLogFile = nullptr;
}

int LogfGetMaxFileSize(void) {
  std::lock_guard<std::mutex> hold(_lck_log);
  return _fpLogFile ? _max_file_size : 0;
}

void LogBin(int level, const char *tag, const char *format, const uint8_t *data, int length, ...) {
  if (!level_enabled(level)) return;
  va_list args;
  va_start(args, length);
  vLogf(level, tag, format, args);
  va_end(args);

  // One row is 32 bytes as "XX " groups and a line feed: 97 characters.
  char row[32 * 3 + 2];
  TextBuilder tb;
  text_builder_init(&tb, row, sizeof row);
  for (int i = 0; data && i < length; ++i) {
    text_builder_appendf(&tb, "%02X ", data[i]);
    if (i % 32 == 31) {
      text_builder_append(&tb, "\n");
      emit_piece(row, static_cast<int>(tb.len));
      text_builder_init(&tb, row, sizeof row);
    }
  }
  if (tb.len > 0) emit_piece(row, static_cast<int>(tb.len));
  char tail[8];
  int tail_len = 0;
  const int lvl = level & LOG_LEVEL_MASK;
  if (lvl >= 0 && lvl <= 3) {
    memcpy(tail, kColourReset, kColourResetLen);
    tail_len = kColourResetLen;
  }
  tail[tail_len++] = '\n';
  emit_piece(tail, tail_len);
  _prev_log_eol.store(1, std::memory_order_relaxed);
}

void LogfN(int level, const char *tag, const char *text, int length) {
  if (!level_enabled(level)) return;
  char head[kRecordBuffer];
  const int head_len = make_head(head, level, tag);
  size_t text_len = (text && length > 0) ? strnlen(text, static_cast<size_t>(length)) : 0;
  const int lvl = level & LOG_LEVEL_MASK;
  const size_t reset_len = gets_colour_reset(lvl) && colour_of(lvl) ? kColourResetLen : 0;
  char *body = static_cast<char *>(Mx_malloc(text_len + reset_len + 1));
  if (!body) return;
  if (text_len) memcpy(body, text, text_len);
  memcpy(body + text_len, kColourReset, reset_len);
  body[text_len + reset_len] = '\n';
  emit_piece(head, head_len);
  emit_piece(body, static_cast<int>(text_len + reset_len + 1));
  Mx_free(body);
  _prev_log_eol.store(1, std::memory_order_relaxed);
}
