#pragma once

#include <string>

namespace Ombrik::TestSupport {

// Runs a shell command and returns what it wrote to standard output (empty when it could
// not be started).
std::string commandOutput(const std::string& command);

} // namespace Ombrik::TestSupport
