#pragma once

namespace Ombrik::TestSupport {

// Starts the process-wide run loop unless an earlier test of the executable already did.
void ensureRunLoop();

} // namespace Ombrik::TestSupport
