/*
 * Measures the memory the process holds and cuts sanitizer reports out of captured output.
 */
#include "tests/support/Sanitizers.h"

#include <cstddef>
#include <fstream>

#if defined(OMBRIK_TEST_TSAN) || defined(OMBRIK_TEST_ASAN)
// The sanitizer runtimes' allocator statistics (sanitizer/allocator_interface.h, which GCC does
// not install). AddressSanitizer counts a block as freed when it goes into the quarantine.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace Ombrik::TestSupport {

long heldKilobytes()
{
#if defined(OMBRIK_TEST_TSAN) || defined(OMBRIK_TEST_ASAN)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    std::ifstream status("/proc/self/status");
    std::string line;
    // The line looks like "VmRSS:   1234 kB": stol skips the blanks after the six-character label
    // and stops at the unit.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    // Reached when the file could not be read or has no such line.
    return 0;
#endif
}

std::string sanitizerReport(const std::string& output)
{
    // npos is the largest size_t, so the first marker found replaces it, and the earliest in the
    // text wins whatever the order of the list.
    std::size_t start = std::string::npos;
    for (const char* marker : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error: "})
    {
        const std::size_t at = output.find(marker);
        if (at != std::string::npos && at < start)
            start = at;
    }
    if (start == std::string::npos)
        return std::string();
    // Goes back to the start of the marker's line, which keeps what stands before it, such as the
    // source position of a "runtime error: ".
    start = output.rfind('\n', start);
    start = start == std::string::npos ? 0 : start + 1;
    std::size_t end = start;
    // Each round moves end past one newline; npos means that the last line had none, and the rest
    // of output is taken.
    for (int lines = 0; lines < 60 && end != std::string::npos && end < output.size(); ++lines)
    {
        end = output.find('\n', end);
        if (end != std::string::npos)
            ++end;
    }
    return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

} // namespace Ombrik::TestSupport
