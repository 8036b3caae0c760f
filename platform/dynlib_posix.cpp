#include "platform/dynlib.h"

#include <dlfcn.h>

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
