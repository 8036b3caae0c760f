// cs-segment: checks a recorded segment object by hand. Reads the file, verifies its structure,
// decrypts it with the given key (checking every frame's padding, which is how a wrong key
// shows) and prints one line per frame, or writes the plain payloads of one stream to a file.
//
//   cs-segment [--key HEX32 | --key-file FILE] [--extract video:N|audio:N --out FILE] SEGMENT
//
// --key-file reads the key from the first line of FILE ("-": standard input), so that a script
// need not put the key where every user's ps shows it.
//
// Exit status: 0 the segment is well-formed (and decrypts, with a key), 1 it is not, 2 usage.
// A segment whose records disagree with its header is not well-formed; a failed extraction
// leaves no output file.
#include <ctype.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cloudstorage/cs_file.h"

namespace {

constexpr size_t kMaxRecord = 64u << 20;

struct Options {
  const char *path = nullptr;
  bool have_key = false;
  uint8_t key[16] = {};
  bool extract = false;
  bool extract_video = false;
  int extract_stream = -1;
  const char *out_path = nullptr;
};

int usage() {
  fprintf(stderr, "usage: cs-segment [--key HEX32 | --key-file FILE] [--extract video:N|audio:N --out FILE] SEGMENT\n");
  return 2;
}

bool parse_hex_key(const char *hex, uint8_t out[16]) {
  if (strlen(hex) != 32) return false;
  for (int i = 0; i < 16; ++i) {
    unsigned v = 0;
    if (sscanf(hex + 2 * i, "%2x", &v) != 1 || !isxdigit(static_cast<unsigned char>(hex[2 * i])) ||
        !isxdigit(static_cast<unsigned char>(hex[2 * i + 1]))) {
      return false;
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// The first line of path ("-": standard input) as a key; a CR or LF ends it.
bool read_key_file(const char *path, uint8_t out[16]) {
  FILE *f = strcmp(path, "-") == 0 ? stdin : fopen(path, "r");
  if (!f) return false;
  char line[80] = "";
  const bool read = fgets(line, sizeof line, f) != nullptr;
  if (f != stdin) fclose(f);
  line[strcspn(line, "\r\n")] = '\0';
  const bool ok = read && parse_hex_key(line, out);
  memset(line, 0, sizeof line);
  return ok;
}

bool parse_stream(const char *text, Options *o) {
  const char *colon = strchr(text, ':');
  if (!colon) return false;
  const std::string kind(text, static_cast<size_t>(colon - text));
  if (kind != "video" && kind != "audio") return false;
  char *end = nullptr;
  const long n = strtol(colon + 1, &end, 10);
  if (*(colon + 1) == '\0' || *end != '\0' || n < 0 || n > 255) return false;
  o->extract_video = kind == "video";
  o->extract_stream = static_cast<int>(n);
  return true;
}

bool parse_args(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--key" && i + 1 < argc) {
      if (!parse_hex_key(argv[++i], o->key)) return false;
      o->have_key = true;
    } else if (a == "--key-file" && i + 1 < argc) {
      if (!read_key_file(argv[++i], o->key)) return false;
      o->have_key = true;
    } else if (a == "--extract" && i + 1 < argc) {
      if (!parse_stream(argv[++i], o)) return false;
      o->extract = true;
    } else if (a == "--out" && i + 1 < argc) {
      o->out_path = argv[++i];
    } else if (!a.empty() && a[0] != '-' && !o->path) {
      o->path = argv[i];
    } else {
      return false;
    }
  }
  return o->path && (o->extract == (o->out_path != nullptr));
}

// Prints what the fixed header says; the library's parser then decides whether it is sound.
bool describe_header(FILE *f) {
  uint8_t h[kCsFileHeaderFixed];
  if (fread(h, 1, sizeof h, f) != sizeof h) return false;
  const unsigned version = static_cast<unsigned>(h[4]) << 8 | h[5];
  const uint32_t hlen = static_cast<uint32_t>(h[6]) << 24 | static_cast<uint32_t>(h[7]) << 16 |
                        static_cast<uint32_t>(h[8]) << 8 | h[9];
  printf("segment: version %u, header %" PRIu32 " bytes, %s, iv %u bytes\n", version, hlen,
         h[10] ? "encrypted" : "plain", h[11]);
  rewind(f);
  if (version != 1) fprintf(stderr, "cs-segment: unknown version %u\n", version);
  return version == 1;
}

int run(const Options &o) {
  FILE *f = fopen(o.path, "rb");
  if (!f) {
    fprintf(stderr, "cs-segment: cannot open %s\n", o.path);
    return 1;
  }
  int encrypted = 0, iv_len = 0;
  uint8_t iv[kCsFileMaxIv];
  if (!describe_header(f) || cs_file_parse_header(f, &encrypted, iv, &iv_len) != 0) {
    fprintf(stderr, "cs-segment: malformed segment header\n");
    fclose(f);
    return 1;
  }
  if (o.extract && encrypted && !o.have_key) {
    fprintf(stderr, "cs-segment: the segment is encrypted; extracting needs --key\n");
    fclose(f);
    return 1;
  }
  FILE *out = nullptr;
  if (o.extract && !(out = fopen(o.out_path, "wb"))) {
    fprintf(stderr, "cs-segment: cannot create %s\n", o.out_path);
    fclose(f);
    return 1;
  }
  std::vector<uint8_t> buf(kMaxRecord);
  uint64_t frames = 0, plain_bytes = 0, extracted = 0;
  int status = 0;
  for (;;) {
    cs_file_record rec;
    int64_t len = cs_file_read_record(f, &rec, buf.data(), buf.size());
    if (len == 0) break;
    if (len < 0) {
      fprintf(stderr, "cs-segment: malformed or truncated frame record after frame %" PRIu64 "\n", frames);
      status = 1;
      break;
    }
    const bool decrypt = encrypted && o.have_key;
    len = cs_file_record_payload(&rec, encrypted, iv, iv_len, o.have_key ? o.key : nullptr, buf.data());
    if (len < 0) {
      if (rec.encrypted != encrypted)
        fprintf(stderr, "cs-segment: frame %" PRIu64 " is flagged %u in a %s segment\n", frames, rec.encrypted,
                encrypted ? "encrypted" : "plain");
      else
        fprintf(stderr, "cs-segment: frame %" PRIu64 " does not decrypt (wrong key?)\n", frames);
      status = 1;
      break;
    }
    printf("frame %" PRIu64 ": stream %u media %u flags 0x%02x ts %" PRIu64 " len %" PRId64 "%s\n", frames,
           rec.stream_index, rec.media_code, rec.flags, rec.timestamp_ms, len,
           encrypted && !decrypt ? " (encrypted)" : "");
    const bool video = rec.media_code >= 65;
    if (out && video == o.extract_video && rec.stream_index == o.extract_stream) {
      if (fwrite(buf.data(), 1, static_cast<size_t>(len), out) != static_cast<size_t>(len)) {
        fprintf(stderr, "cs-segment: cannot write %s\n", o.out_path);
        status = 1;
        break;
      }
      extracted += static_cast<uint64_t>(len);
    }
    ++frames;
    plain_bytes += static_cast<uint64_t>(len);
  }
  printf("frames: %" PRIu64 ", payload bytes: %" PRIu64 "\n", frames, plain_bytes);
  if (out) {
    if (fclose(out) != 0) status = 1;
    if (status == 0) {
      printf("extracted: %" PRIu64 " bytes to %s\n", extracted, o.out_path);
    } else {
      remove(o.out_path);  // half an extraction from a bad segment is not the stream
    }
  }
  fclose(f);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse_args(argc, argv, &o)) return usage();
  return run(o);
}
