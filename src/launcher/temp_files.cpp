/*
 * Builds temporary-file names under $TMPDIR, or /tmp when that is unset or empty, so that every
 * mkstemp and mkdtemp caller uses the same directory rule.
 */
#include "launcher/temp_files.h"

#include <cstdlib>

namespace corvane {

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && *t != '\0') ? std::string(t) : std::string("/tmp");
}

std::string temp_name_template(std::string_view stem) {
  constexpr std::size_t kUniqueChars = 6;  // what mkstemp and mkdtemp fill in
  return temp_dir() + "/" + std::string(stem) + "-" + std::string(kUniqueChars, 'X');
}

}  // namespace corvane
