#pragma once

namespace Ombrik::TestSupport {

// Drops the capabilities by which root opens, reads and searches past permission bits, for the
// calling thread and the threads it starts; false when that failed.
bool dropFilePermissionOverride();

} // namespace Ombrik::TestSupport
