/*
 * Initialises the run loop and takes Poco's IllegalStateException to mean that it already exists;
 * other exceptions reach the caller.
 */
#include "tests/support/RunLoopForTests.h"

#include "Server/Foundation/RunLoop.h"

#include <Poco/Exception.h>

namespace Ombrik::TestSupport {

void ensureRunLoop()
{
    try
    {
        Foundation::RunLoop::initialize();
    }
    catch (const Poco::IllegalStateException&)
    {
    }
}

} // namespace Ombrik::TestSupport
