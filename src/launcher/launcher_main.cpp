// Placeholder until the launcher lands.
#include "launcher/launcher_main.h"

#include "common/console.h"

namespace corvane {
int launcher_main(const std::vector<std::string>&) {
  print_err("[start] ERROR: the launcher is not part of this build yet; run with --run-app");
  return 3;
}
}  // namespace corvane
