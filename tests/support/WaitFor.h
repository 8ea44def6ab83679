#pragma once

#include <functional>

namespace Ombrik::TestSupport {

// The bound of a wait for something the test set going (a frame, a port that answers, a log
// line): generous, so that a loaded machine slows a test down but does not fail it. A wait
// that holds ends as soon as its event is seen.
constexpr long kEventWaitMilliseconds = 120000;

// Looks at condition every 10 ms until it holds or timeoutMilliseconds have passed; whether it
// held.
bool waitFor(const std::function<bool()>& condition, long timeoutMilliseconds = kEventWaitMilliseconds);

} // namespace Ombrik::TestSupport
