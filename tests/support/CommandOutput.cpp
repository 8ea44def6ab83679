#include "tests/support/CommandOutput.h"

#include <cstdio>

namespace Ombrik::TestSupport {

std::string commandOutput(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return output;
    }
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, n);
    }
    ::pclose(pipe);
    return output;
}

} // namespace Ombrik::TestSupport
