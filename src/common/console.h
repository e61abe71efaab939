#pragma once
// Console output: information on standard output, warnings and errors on
// standard error, UTF-8, one whole line at a time (safe across threads).

#include <string_view>

namespace corvane {

// Makes standard output line-buffered; call once at start.
void init_console();

// Writes `line` and a line break to standard output and flushes.
void print_out(std::string_view line);
// Writes `line` and a line break to standard error.
void print_err(std::string_view line);

}  // namespace corvane
