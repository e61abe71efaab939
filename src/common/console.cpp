#include "common/console.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace corvane {

namespace {
std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

void write_line(FILE* f, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard<std::mutex> lock(console_mutex());
  std::fwrite(buf.data(), 1, buf.size(), f);
  std::fflush(f);
}
}  // namespace

void init_console() {
  // Line-buffered standard output so that a supervisor reading a pipe sees
  // each line as soon as it is written; text is written as UTF-8 bytes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

void print_out(std::string_view line) {
  write_line(stdout, line);
}
void print_err(std::string_view line) {
  write_line(stderr, line);
}

}  // namespace corvane
