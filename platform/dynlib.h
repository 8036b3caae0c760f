// Run-time loading of shared libraries (LoadLibraryA/GetProcAddress/FreeLibrary on Windows,
// dlopen/dlsym/dlclose here). Symbols are resolved when the library is opened, so a library
// that loads is complete.
#pragma once

struct SA_DynLib;

// Opens the library at path (a bare name is searched the platform's way). NULL on failure.
// Opening a library that is already open returns a handle to the same instance.
SA_DynLib *SA_DynLibOpen(const char *path);
// The address of the exported symbol name, or NULL when the library lacks it.
void *SA_DynLibSymbol(SA_DynLib *lib, const char *name);
// Releases one open of the library; NULL is ignored.
void SA_DynLibClose(SA_DynLib *lib);
// Keeps the library that holds address loaded until the process ends: later closes no longer
// unload it. For a library whose own threads must never run after its code is gone, nor be
// joined while it unloads (which deadlocks on Windows' loader lock). 0 on success, -1 on failure.
int SA_DynLibPinContaining(const void *address);
// The folder under lib/ that holds this target's libraries in a multiarch layout ("x86_64-linux-gnu"
// on Debian, where GNUInstallDirs installs into lib/<that> for the /usr prefix), or "" where the
// system has no such folder. Never NULL.
const char *SA_DynLibArchFolder(void);
