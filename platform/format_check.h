// printf-style argument checking for the library's formatting functions. They all format by the
// C99 rules (%zu, %lld): on Windows through MinGW's own printf family (__USE_MINGW_ANSI_STDIO,
// set by the build), which the gnu_printf archetype describes; the default archetype there is
// the older Microsoft one.
#pragma once

#ifdef _WIN32
#define LU_FORMAT_PRINTF(format_index, first_arg) __attribute__((format(gnu_printf, format_index, first_arg)))
#else
#define LU_FORMAT_PRINTF(format_index, first_arg) __attribute__((format(printf, format_index, first_arg)))
#endif
