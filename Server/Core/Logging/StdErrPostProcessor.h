#pragma once

#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Core {

// Captures what the process writes to descriptor 2, offers every line to registered
// callbacks and then passes it on unchanged to the real standard error.
// Callbacks can be registered at any time; they are called only while the capture runs.
class StdErrPostProcessor
{
public:
    // Receives one captured line, its line feed included, on the reader thread; a callback may
    // change the line, and a line left empty is not passed on.
    using LineCallback = void (*)(Foundation::String& line);

    // Redirects descriptor 2 into a pipe read by the thread "StdErr PostProcessor".
    // Throws Poco::IllegalStateException when already started, Poco::SystemException when
    // a descriptor call fails (descriptor 2 is then left as it was).
    static void start();

    // Restores descriptor 2 and joins the reader; a partial line still buffered is echoed.
    // Does nothing when the capture is not running. Throws Poco::SystemException when
    // descriptor 2 cannot be restored; the capture then goes on and stop may be tried again.
    static void stop();

    static void addLineCallback(LineCallback callback);
    // Removes the first registration of the callback; later duplicates stay.
    static void removeLineCallback(LineCallback callback);

private:
    static void readLines();
};

} // namespace Ombrik::Talveen::Core
