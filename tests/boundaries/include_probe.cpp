// Compiled with one module's include view and one header of another module: the build of
// module boundaries decides whether that module may see the header.
#include LU_PROBE_HEADER

int lu_include_probe_marker;
