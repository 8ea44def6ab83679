#pragma once

#include <string>

namespace Ombrik::TestSupport {

// Runs a shell command and returns what it wrote to standard output (empty when it could
// not be started). With exitCode, also its exit code there: -1 when it could not be started
// or did not exit normally.
std::string commandOutput(const std::string& command, int* exitCode = nullptr);

} // namespace Ombrik::TestSupport
