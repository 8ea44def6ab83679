/*
 * Prints a fixed marker to standard error, flushes it and returns.
 */
#include "Server/Foundation/DebugBreak.h"

#include <cstdio>

namespace Ombrik::Foundation {

void debugBreak()
{
    std::fputs("\n\n*** entering ozd_debug_break ***\n\n\n", stderr);
    std::fflush(stderr);
}

} // namespace Ombrik::Foundation
