// Placeholder until the listener lands.
#include "gateway/gateway_main.h"

#include "common/console.h"

namespace corvane {
int gateway_main(const std::vector<std::string>&) {
  print_err("[app] ERROR: the gateway listener is not part of this build yet");
  return 3;
}
}  // namespace corvane
