/*
 * Runs a command through popen and reads its output to the end before collecting the exit status.
 */
#include "tests/support/CommandOutput.h"

#include <cstdio>

#include <sys/wait.h>

namespace Ombrik::TestSupport {

std::string commandOutput(const std::string& command, int* exitCode)
{
    std::string output;
    if (exitCode)
        *exitCode = -1;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return output;
    }
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, n);
    }
    // A command ended by a signal has no exit code, so the -1 set at the start remains.
    const int status = ::pclose(pipe);
    if (exitCode && status != -1 && WIFEXITED(status))
        *exitCode = WEXITSTATUS(status);
    return output;
}

} // namespace Ombrik::TestSupport
