#pragma once

namespace Ombrik::Talveen::Logging {
class LoggingProfilesSink;
}

namespace Ombrik::Talveen::Transcoding {

// Once per process on the server thread, before anything touches GStreamer: the log bridge to
// the sink, the registry-cache check, the GStreamer environment, gst_init with the program's
// arguments (GStreamer takes its own options out of them), then GStreamer's default log
// output removed and GLib's log domains bridged too.
void initializeGStreamer(Logging::LoggingProfilesSink* sink, int argc, char** argv);

// Deletes the registry caches of this program and of Vorkast when the program file's resource
// hash differs from the one stored in "Cache/cacheVersion", and stores the new one. Never
// fails: missing or locked files are ignored.
void checkRegistryCache();

// Points GStreamer at its registry file in the data folder and, when the Resources folder
// holds plug-ins, at those and the data folder's "Plugins/". Before gst_init.
void setGStreamerEnvironment();

// After initializeGStreamer and before the first pipeline: registers the system's own
// elements and creates the process-wide transcoding preferences.
void registerStaticPlugins(int argc, char** argv);

// The static plug-ins alone, in their fixed order; for programs that use our elements
// without the server's preferences (ombrik-launch).
void registerStaticPluginTable();

} // namespace Ombrik::Talveen::Transcoding
