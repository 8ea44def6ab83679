/*
 * Polls a condition on the calling thread until a deadline.
 */
#include "tests/support/WaitFor.h"

#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

namespace Ombrik::TestSupport {

bool waitFor(const std::function<bool()>& condition, long timeoutMilliseconds)
{
    const Poco::Timestamp start;
    while (!condition())
    {
        // elapsed counts microseconds. The condition gets one last look, as it may have come true
        // since the loop tested it.
        if (start.elapsed() >= static_cast<Poco::Timestamp::TimeDiff>(timeoutMilliseconds) * 1000)
            return condition();
        Poco::Thread::sleep(10);
    }
    return true;
}

} // namespace Ombrik::TestSupport
