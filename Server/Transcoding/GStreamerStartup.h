#pragma once

namespace Ombrik::Talveen::Logging {
class LoggingProfilesSink;
}

namespace Ombrik::Talveen::Transcoding {

// Once per process on the server thread, before anything touches GStreamer: the log bridge to
// the sink, gst_init with the program's arguments (GStreamer takes its own options out of
// them), then GStreamer's default log output removed and GLib's log domains bridged too.
void initializeGStreamer(Logging::LoggingProfilesSink* sink, int argc, char** argv);

// After initializeGStreamer and before the first pipeline: registers the system's own
// elements and creates the process-wide transcoding preferences.
void registerStaticPlugins(int argc, char** argv);

} // namespace Ombrik::Talveen::Transcoding
