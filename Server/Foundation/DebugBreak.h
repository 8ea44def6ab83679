#pragma once

namespace Ombrik::Foundation {

// Reports a condition that would stop under a debugger; writes a marker line to standard
// error and returns, so the program goes on.
void debugBreak();

} // namespace Ombrik::Foundation
