/*
 * Both forms of fail end in the same path: escape the text, write it, end the process.
 */
#include "cli/fail.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "frames/streams.h"

namespace vantera {

std::string oneLine(std::string_view message) {
  constexpr char digits[] = "0123456789ABCDEF";
  std::string line;
  line.reserve(message.size());
  for (const char c : message) {
    // Unsigned, so that UTF-8 bytes from 0x80 up are not taken as negative and escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      line.push_back(c);
      continue;
    }
    line += "\\x";
    line.push_back(digits[byte >> 4]);
    line.push_back(digits[byte & 0xF]);
  }
  return line;
}

void fail(int status, std::string_view message) {
  std::string line = oneLine(message);
  // Added after escaping, or it would itself become "\x0A".
  line.push_back('\n');
  (void)writeAll(STDERR_FILENO, std::as_bytes(std::span(line)));
  endProcess(status);
}

void endProcess(int status) {
  // _Exit leaves stdio buffers unwritten, so they are flushed first.
  std::fflush(nullptr);
  std::_Exit(status);
}

void fail(const Failure& failure) { fail(failure.status, failure.message); }

}  // namespace vantera
