#include "common/console.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tidewell::console {
namespace {

bool switch_is_on(const char* value) { return value != nullptr && std::strcmp(value, "0") != 0; }

const char* escape_code(Colour colour) {
  switch (colour) {
    case Colour::red:
      return "\x1b[31m";
    case Colour::green:
      return "\x1b[32m";
    case Colour::yellow:
      return "\x1b[33m";
    case Colour::blue:
      return "\x1b[34m";
  }
  return "";
}

}  // namespace

// getenv is safe here unless the host changes its environment from another thread while
// lines are written, which no host of a real-time library should do.
// NOLINTBEGIN(concurrency-mt-unsafe)
bool colour_enabled() {
  if (switch_is_on(std::getenv("CLICOLOR_FORCE"))) return true;
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* clicolor = std::getenv("CLICOLOR");
  if (clicolor != nullptr && std::strcmp(clicolor, "0") == 0) return false;
  return isatty(STDERR_FILENO) == 1;
}
// NOLINTEND(concurrency-mt-unsafe)

std::string paint(Colour colour, std::string_view text) {
  if (!colour_enabled()) return std::string(text);
  std::string painted = escape_code(colour);
  painted.append(text);
  painted.append("\x1b[0m");
  return painted;
}

void write_line(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  std::fwrite(buffer.data(), 1, buffer.size(), stderr);
  std::fflush(stderr);
}

void write_line(Colour colour, std::string_view line) { write_line(paint(colour, line)); }

}  // namespace tidewell::console
