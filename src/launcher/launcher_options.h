#pragma once
// The launcher's command line.

#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct LauncherOptions {
  std::optional<std::string> config;        // last --config value
  bool verbose = false;                     // --verbose / -v
  std::optional<std::string> app_upstream;  // last --app-upstream value
};

struct ParsedCommandLine {
  LauncherOptions options;
  bool help = false;
  std::string error;  // set when the command line is rejected
};

ParsedCommandLine parse_launcher_args(const std::vector<std::string>& args);

// The usage line and the full help text.
std::string launcher_usage();
std::string launcher_help();

}  // namespace corvane
