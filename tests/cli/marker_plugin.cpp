// A shared library that announces itself on standard error as soon as it is loaded, for tests that
// offer it where a library linked into the tool might look for plugins.
#include <unistd.h>

namespace {

__attribute__((constructor)) void announce() {
  constexpr char line[] = "marker plugin loaded\n";
  const ssize_t written = ::write(2, line, sizeof line - 1);
  (void)written;
}

}  // namespace
