#include "cli/fail.h"

#include <unistd.h>
#include <cstdlib>
#include <string>

namespace vantera {

void fail(int status, std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t put = ::write(STDERR_FILENO, line.data() + sent, line.size() - sent);
    if (put <= 0) break;
    sent += std::size_t(put);
  }
  std::exit(status);
}

}  // namespace vantera
