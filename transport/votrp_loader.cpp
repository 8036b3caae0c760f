/*
 * Opens the WebRTC engine library at run time and fills the global table through which its entry
 * points are called. Initialisation tries the caller's path, then the fixed list, then the
 * architecture folders, and stops at the first file that opens. Only that file is searched for
 * symbols: a missing required entry ends the attempt instead of moving on to the next candidate.
 * The loaded flag is set last, and the table getter depends on it. Library handle, status text and
 * flag share one static record without a lock, so initialisation and cleanup must not overlap.
 */
#include "transport/votrp_loader.h"

#include <stdio.h>
#include <string.h>

#include "platform/dynlib.h"
#include "platform/text_builder.h"
#include "transport/votrp_impl.h"

webrtc_funcs g_webrtc_funcs;

namespace {

struct LoaderState {
  SA_DynLib *library;
  char error[512];
  int loaded;
};
LoaderState g_loader;

struct EntryInfo {
  const char *name;
  size_t offset;
  int required;
};

const EntryInfo kEntries[] = {
#define VOTRP_LOADER_ENTRY(name, required) {#name, offsetof(webrtc_funcs, name), required},
    WEBRTC_ENGINE_ENTRIES(VOTRP_LOADER_ENTRY)
#undef VOTRP_LOADER_ENTRY
};
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == WEBRTC_ENGINE_ENTRY_COUNT,
              "every entry listed");

// The same list on every platform; "webrtc.dll" is the Windows file name and simply fails
// to load elsewhere.
const char *const kSearchList[] = {
    "webrtc.dll",
    "./libwebrtc.so",
    "../out/linux1/libwebrtc.so",
    "../out/linux1/libjingle_peerconnection.so",
    "../lib/libwebrtc.so",
    "libjingle_peerconnection.so",
    "./libjingle_peerconnection.so",
    "../lib/libjingle_peerconnection.so",
    "/usr/lib/libwebrtc.so",
    "/usr/local/lib/libwebrtc.so",
    "/usr/lib/libjingle_peerconnection.so",
    "/usr/local/lib/libjingle_peerconnection.so",
};

// Parents of the multiarch library folder (lib/<tuple>, SA_DynLibArchFolder): Debian's layout,
// which GNUInstallDirs uses for the /usr prefix, installs the SDK and its engine there, where
// none of the fixed names above looks. Tried after them, relative first as above.
const char *const kArchFolderParents[] = {"../lib/", "/usr/lib/"};

constexpr int kDebug = 7;
constexpr int kInfo = 5;
constexpr int kError = 3;

// Addresses a slot by byte offset, so one untyped write serves every function type. This relies on
// the table being nothing but pointer-sized slots; with 8-byte pointers, offset 16 is the third
// slot.
void **slot_at(size_t offset) {
  return reinterpret_cast<void **>(reinterpret_cast<char *>(&g_webrtc_funcs) + offset);
}

bool try_load(const char *candidate) {
  if (!candidate || !*candidate) return false;
  votrp_log(kDebug, "[DEBUG] Trying to load: %s\n", candidate);
  SA_DynLib *lib = SA_DynLibOpen(candidate);
  if (!lib) {
    votrp_log(kDebug, "[DEBUG] Failed to load %s: %s\n", candidate, "LoadLibrary failed");
    return false;
  }
  // A library left behind by an earlier failed resolve is replaced, not leaked.
  if (g_loader.library) SA_DynLibClose(g_loader.library);
  g_loader.library = lib;
  snprintf(g_loader.error, sizeof g_loader.error, "Loaded: %s", candidate);
  votrp_log(kDebug, "[DEBUG] Successfully loaded: %s\n", candidate);
  return true;
}

// One entry: 0 found or optional, -1 a required entry is missing.
int resolve(const EntryInfo &e) {
  void *sym = SA_DynLibSymbol(g_loader.library, e.name);
  *slot_at(e.offset) = sym;
  if (sym) return 0;
  if (e.required) {
    votrp_log(kError, "Failed to load function: %s\n", e.name);
    return -1;
  }
  votrp_log(kInfo, "Optional function unavailable: %s\n", e.name);
  return 0;
}

// Resolves the whole table and stops at the first missing required entry, leaving later slots
// null. events_entry cannot stay null, because the offsets compared here come from the same list
// that built kEntries.
int resolve_all() {
  const size_t events_list = offsetof(webrtc_funcs, webrtc_lurtc_signal_events_list);
  const size_t turn_ip = offsetof(webrtc_funcs, webrtc_add_turn_server_ip);
  const EntryInfo *events_entry = nullptr;
  for (const EntryInfo &e : kEntries)
    if (e.offset == events_list) events_entry = &e;
  for (const EntryInfo &e : kEntries) {
    if (e.offset == events_list) continue;  // looked up just before the TURN relay entry
    if (e.offset == turn_ip && resolve(*events_entry) != 0) return -1;
    if (resolve(e) != 0) return -1;
  }
  return 0;
}

bool try_arch_folders() {
  const char *arch = SA_DynLibArchFolder();
  if (!*arch) return false;
  for (const char *parent : kArchFolderParents) {
    char candidate[256];
    TextBuilder tb;
    text_builder_init(&tb, candidate, sizeof candidate);
    text_builder_appendf(&tb, "%s%s/libwebrtc.so", parent, arch);
    // A path that did not fit the 256 bytes is skipped, since its shortened form would name some
    // other file.
    if (!text_builder_cut(&tb) && try_load(candidate)) return true;
  }
  return false;
}

}  // namespace

int votrp_loader_init(const char *path) {
  votrp_log(kDebug, "[DEBUG] votrp_loader_init called with path: %s\n", path ? path : "(null)");
  // While a library is loaded a new path is ignored; switching libraries takes
  // votrp_loader_cleanup first.
  if (g_loader.loaded) {
    votrp_log(kDebug, "[DEBUG] Already loaded, returning 0\n");
    return 0;
  }
  votrp_log(kDebug, "[DEBUG] Starting library search...\n");
  bool found = try_load(path);
  for (size_t i = 0; !found && i < sizeof kSearchList / sizeof kSearchList[0]; i++)
    found = try_load(kSearchList[i]);
  if (!found) found = try_arch_folders();
  if (!found) {
    snprintf(g_loader.error, sizeof g_loader.error, "Failed to load library: %s",
             "LoadLibrary failed");
    return -1;
  }
  // An earlier failed resolve may have filled slots from a library that try_load has since closed,
  // so they are emptied before the new lookup.
  memset(&g_webrtc_funcs, 0, sizeof g_webrtc_funcs);
  // On failure the library stays open with the flag still 0; the next successful try_load or
  // votrp_loader_cleanup closes it.
  if (resolve_all() != 0) return -1;
  g_loader.loaded = 1;
  return 0;
}

// Engine calls must have ended before this runs, because the code behind the slots goes away with
// the library.
int votrp_loader_cleanup(void) {
  if (g_loader.library) SA_DynLibClose(g_loader.library);
  g_loader.library = nullptr;
  g_loader.loaded = 0;
  memset(&g_webrtc_funcs, 0, sizeof g_webrtc_funcs);
  return 0;
}

int votrp_loader_is_loaded(void) { return g_loader.loaded; }

const char *votrp_loader_get_error(void) { return g_loader.error; }

const webrtc_funcs *votrp_loader_get_functions(void) {
  // The address is that of a static table, so a pointer kept across cleanup still points to it but
  // finds null slots.
  return g_loader.loaded ? &g_webrtc_funcs : nullptr;
}
