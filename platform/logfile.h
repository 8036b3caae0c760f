// The process-wide log. A record is one formatted line: an optional colour prefix, a bracketed
// local time stamp and tag, the message, and the colour reset. Records go to the log file (when
// configured), standard output and the application callback. Records above the current level
// are dropped before any formatting.
#pragma once
#include <stdarg.h>
#include <stdint.h>
#include "platform/format_check.h"

// Bit 15 of a level word marks a continuation record: no time stamp, no tag, no leading
// line feed. The low 15 bits are the level.
#define LOG_CONTINUATION 0x8000
#define LOG_LEVEL_MASK 0x7FFF

// Log option bits for LogfConfig.
#define LOG_OPT_FILE 1
#define LOG_OPT_CONSOLE 2

typedef void (*LogfCallback)(const char *record, int length);

// One record of tag and the formatted message, unless level (low 15 bits) is above the current
// level. No library lock is held while the callback sink runs: it may call back into the library.
void Logf(int level, const char *tag, const char *format, ...)
    LU_FORMAT_PRINTF(3, 4);
// Emits one record without the level check.
void vLogf(int level, const char *tag, const char *format, va_list args)
    LU_FORMAT_PRINTF(3, 0);

// The level above which Logf drops records (default 4).
void LogfSetLevel(int level);
int LogfGetLevel(void);
// Every record (and each piece of LogBin and LogfN records) goes to cb as well; NULL removes it.
void LogfSetCallback(LogfCallback cb);

// Configures the sinks: bit 0 with a path opens the file (truncating it) and, when max_size is
// nonzero, keeps it below max_size by dropping its older half; bit 0 clear closes the file;
// bit 1 enables the console.
void LogfConfig(int opts, const char *path, int max_size);
// Closes the log file; the other sinks stay as they are.
void LogfClose(void);
int LogfGetMaxFileSize(void);  // the rotation threshold while a file is open, else 0

// A record followed by a hex dump of data, 32 bytes a line.
void LogBin(int level, const char *tag, const char *format, const uint8_t *data, int length, ...);
// A record whose message is the first length characters of text and a line feed.
void LogfN(int level, const char *tag, const char *text, int length);
