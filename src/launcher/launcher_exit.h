#pragma once
// How the launcher ends early.
//
// The launcher is single-threaded and ends from deep inside its start-up
// sequence (a configuration error found while building a plan, an archive
// without the executable). `_die` throws a LauncherExit that launcher_main
// catches in one place: it prints the message and returns the status, after
// the RAII owners on the way up have stopped any child already started.

#include <string>
#include <string_view>

namespace corvane {

struct LauncherExit {
  int code = 1;
  // Printed as "[start] ERROR: {message}" on standard error when not empty.
  std::string message;
};

// Fatal configuration error: "[start] ERROR: {msg}" and exit status 1.
[[noreturn]] inline void _die(std::string_view msg) {
  throw LauncherExit{1, std::string(msg)};
}

}  // namespace corvane
