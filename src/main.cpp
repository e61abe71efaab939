// Mode dispatch: the first argument alone chooses the mode.
#include <cstdio>
#include <string>
#include <vector>

#include "common/console.h"
#include "gateway/gateway_main.h"
#include "launcher/launcher_main.h"

namespace {
constexpr const char* APP_CHILD_FLAG = "--run-app";
constexpr const char* SAMPLE_APP_CHILD_FLAG = "--run-sample-app";
}  // namespace

int main(int argc, char** argv) {
  corvane::init_console();
  std::vector<std::string> args(argv + 1, argv + argc);
  // Only args[0] is compared, so a child flag that appears later goes to the launcher unchanged.
  // The gateway receives the remaining arguments without the flag.
  if (!args.empty() && args[0] == APP_CHILD_FLAG) {
    return corvane::gateway_main(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (!args.empty() && args[0] == SAMPLE_APP_CHILD_FLAG) {
    corvane::print_err(
        "[app] ERROR: the sample app (--run-sample-app) is not part of this build yet");
    // Exits with status 3 without starting anything.
    return 3;
  }
  // Anything else, including no arguments at all, runs the launcher.
  return corvane::launcher_main(args);
}
