#include "Server/Transcoding/GStreamerStartup.h"

#include "Server/Core/GStreamerLogging/GStreamerLogBridge.h"
#include "Server/Transcoding/TranscodingPreferences.h"

#include <gst/gst.h>

#include <vector>

namespace Ombrik::Talveen::Transcoding {

void initializeGStreamer(Logging::LoggingProfilesSink* sink, int argc, char** argv)
{
    Logging::installGStreamerLogFunction(sink);
    // gst_init takes its own options out of the arguments and skips the first as the program's
    // name, so it gets copies of the count and the array with a name in front.
    static char programName[] = "MyrtaskServerUI";
    std::vector<char*> copy{programName};
    copy.insert(copy.end(), argv, argv + argc);
    copy.push_back(nullptr);
    int count = argc + 1;
    char** arguments = copy.data();
    gst_init(&count, &arguments);
    gst_debug_remove_log_function(nullptr);
    Logging::installGLibLogHandler(sink);
}

void registerStaticPlugins(int, char**)
{
    TranscodingPreferences::instance();
}

} // namespace Ombrik::Talveen::Transcoding
