#pragma once
#include <string>
#include <vector>

namespace corvane {
// The launcher mode: all arguments. Returns the exit status.
int launcher_main(const std::vector<std::string>& args);
}  // namespace corvane
