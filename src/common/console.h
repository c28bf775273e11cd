// Console lines on standard error, coloured by the usual terminal rules:
// CLICOLOR_FORCE set and not "0" forces colour; otherwise NO_COLOR set turns it off;
// otherwise colour only when CLICOLOR is not "0" and standard error is a terminal.
#pragma once

#include <string>
#include <string_view>

namespace tidewell::console {

enum class Colour { red, green, yellow, blue };

// Whether colour codes are written to standard error right now (the switches are read
// on every call, so a host may change them while running).
bool colour_enabled();

// `text` wrapped in the colour's escape codes when colour is enabled, else unchanged.
std::string paint(Colour colour, std::string_view text);

// Writes `line` and a newline to standard error in one write, so that lines from the
// logger threads and the caller's thread never interleave within a line.
void write_line(std::string_view line);

// write_line(paint(colour, line)).
void write_line(Colour colour, std::string_view line);

}  // namespace tidewell::console
