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
