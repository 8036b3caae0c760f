// Win32 half of the run-time loader: LoadLibraryA/GetProcAddress/FreeLibrary. A DLL's imports
// are bound when it loads, so a library that loads is complete, as with RTLD_NOW.
#include <windows.h>

#include "platform/dynlib.h"

// The handle is the module handle; SA_DynLib only gives it a distinct type.
SA_DynLib *SA_DynLibOpen(const char *path) {
  if (!path || !*path) return nullptr;
  // No "cannot find the DLL" dialog box: a failed candidate only moves the search on.
  UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE module = LoadLibraryA(path);
  SetErrorMode(previous);
  return reinterpret_cast<SA_DynLib *>(module);
}

void *SA_DynLibSymbol(SA_DynLib *lib, const char *name) {
  if (!lib || !name) return nullptr;
  return reinterpret_cast<void *>(GetProcAddress(reinterpret_cast<HMODULE>(lib), name));
}

void SA_DynLibClose(SA_DynLib *lib) {
  if (lib) FreeLibrary(reinterpret_cast<HMODULE>(lib));
}

int SA_DynLibPinContaining(const void *address) {
  HMODULE module = nullptr;
  const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN;
  return address && GetModuleHandleExA(flags, static_cast<LPCSTR>(address), &module) ? 0 : -1;
}

// Windows has no multiarch library folders.
const char *SA_DynLibArchFolder(void) { return ""; }
