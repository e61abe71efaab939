#include "launcher/launcher_options.h"

#include <string_view>

namespace corvane {
namespace {

bool looks_like_option(std::string_view arg) {
  return arg.size() > 1 && arg.front() == '-';
}

}  // namespace

std::string launcher_usage() {
  return "usage: corvane [-h] [--config PATH] [--verbose] [--app-upstream URL]";
}

std::string launcher_help() {
  return launcher_usage() +
         "\n\n"
         "Corvane Emulator\n"
         "\n"
         "options:\n"
         "  -h, --help          show this help message and exit\n"
         "  --config PATH       Path to config.toml\n"
         "  --verbose, -v       Print all resolved configuration values (secrets masked)\n"
         "  --app-upstream URL  Override APP_UPSTREAM (e.g. http://localhost:3000)";
}

ParsedCommandLine parse_launcher_args(const std::vector<std::string>& args) {
  ParsedCommandLine parsed;
  std::vector<std::string> unrecognized;
  bool only_positionals = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (only_positionals || !looks_like_option(arg)) {
      unrecognized.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_positionals = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      parsed.help = true;
      return parsed;
    }
    if (arg == "-v" || arg == "--verbose") {
      parsed.options.verbose = true;
      continue;
    }
    if (arg.starts_with("--verbose=")) {
      parsed.error = "argument --verbose/-v: ignored explicit argument '" + arg.substr(10) + "'";
      return parsed;
    }
    std::optional<std::string>* target = nullptr;
    std::string name;
    for (const char* option : {"--config", "--app-upstream"}) {
      const std::string o = option;
      if (arg == o || arg.starts_with(o + "=")) {
        name = o;
        target = o == "--config" ? &parsed.options.config : &parsed.options.app_upstream;
      }
    }
    if (target == nullptr) {
      unrecognized.push_back(arg);
      continue;
    }
    if (arg.size() > name.size()) {
      *target = arg.substr(name.size() + 1);
    } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
      *target = args[++i];
    } else {
      parsed.error = "argument " + name + ": expected one argument";
      return parsed;
    }
  }
  if (!unrecognized.empty()) {
    parsed.error = "unrecognized arguments:";
    for (const auto& u : unrecognized) parsed.error += " " + u;
  }
  return parsed;
}

}  // namespace corvane
