#include "platform/dynlib.h"

#include <dlfcn.h>

// The build's multiarch tuple (CMake's CMAKE_LIBRARY_ARCHITECTURE); empty where the toolchain has none.
#ifndef LU_LIBRARY_ARCHITECTURE
#define LU_LIBRARY_ARCHITECTURE ""
#endif

// The handle is dlopen's own pointer; SA_DynLib only gives it a distinct type.
SA_DynLib *SA_DynLibOpen(const char *path) {
  if (!path || !*path) return nullptr;
  return static_cast<SA_DynLib *>(dlopen(path, RTLD_NOW | RTLD_LOCAL));
}

void *SA_DynLibSymbol(SA_DynLib *lib, const char *name) {
  if (!lib || !name) return nullptr;
  return dlsym(lib, name);
}

void SA_DynLibClose(SA_DynLib *lib) {
  if (lib) dlclose(lib);
}

// RTLD_NODELETE on an open of the library itself marks it resident; that open is released again.
int SA_DynLibPinContaining(const void *address) {
  Dl_info info;
  if (!address || dladdr(address, &info) == 0 || !info.dli_fname) return -1;
  void *self = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  if (!self) return -1;
  dlclose(self);
  return 0;
}

const char *SA_DynLibArchFolder(void) { return LU_LIBRARY_ARCHITECTURE; }
