#pragma once
#include <string>
#include <vector>

namespace corvane {
// The gateway mode (--run-app): arguments after the flag. Returns the exit status.
int gateway_main(const std::vector<std::string>& args);
}  // namespace corvane
