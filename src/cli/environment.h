// The environment the tool runs with: none. Libraries linked into the tool read variables of
// their own (OpenCV its plugin paths and CPU features, while it loads; oneTBB its diagnostics;
// libheif its plugin folder; libjpeg its memory limit), so they are removed before any of them
// runs, leaving only what the system's loader and a sanitizer runtime have read already.
#pragma once

namespace vantera {

// Removes from the null-terminated array `environment`, in place, every entry but those named
// LD_* or GLIBC_TUNABLES (the loader's, applied before the tool starts) and *SAN_OPTIONS (the
// sanitizer runtimes' of test builds). Uses no library function: it runs before the C library
// itself is set up.
void keepLoaderVariablesOnly(char** environment);

}  // namespace vantera
