/*
 * Filters an environment array in place, keeping entries by the start or the end of their names,
 * with hand-written loops in place of string functions.
 */
#include "cli/environment.h"

namespace vantera {
namespace {

bool startsWith(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    // Also stops at the end of a shorter text, whose terminator differs from the prefix character.
    if (*text != *prefix) return false;
  }
  return true;
}

// Whether the name of `entry` (up to its '=') ends with `suffix`.
bool nameEndsWith(const char* entry, const char* suffix) {
  int name = 0;
  while (entry[name] != '\0' && entry[name] != '=') ++name;
  int length = 0;
  while (suffix[length] != '\0') ++length;
  // Without this, the index below would go negative for short names. "ASAN_OPTIONS" has 12
  // characters and the suffix 11, so comparison starts at 1.
  if (length > name) return false;
  for (int i = 0; i < length; ++i) {
    if (entry[name - length + i] != suffix[i]) return false;
  }
  return true;
}

bool kept(const char* entry) {
  return startsWith(entry, "LD_") || startsWith(entry, "GLIBC_TUNABLES=") ||
         nameEndsWith(entry, "SAN_OPTIONS");
}

}  // namespace

void keepLoaderVariablesOnly(char** environment) {
  if (environment == nullptr) return;
  char** out = environment;
  for (char** in = environment; *in != nullptr; ++in) {
    // out never passes in, so no unread entry is overwritten, and kept entries stay in order.
    if (kept(*in)) *out++ = *in;
  }
  *out = nullptr;
}

}  // namespace vantera
