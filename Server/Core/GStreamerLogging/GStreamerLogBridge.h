#pragma once

#include <gst/gst.h>

namespace Ombrik::Talveen::Logging {

class LoggingProfilesSink;

// Before gst_init: adds the threshold listener to the sink and the log function that
// passes GStreamer's debug messages to the categories "gst.<category>", with the logging
// group of the element or pad (or of the streaming thread's pipeline) as context.
void installGStreamerLogFunction(LoggingProfilesSink* sink);

// After gst_init: GLib criticals and errors of "GLib", "GStreamer" and the default domain
// go to standard error, and streaming threads of GStreamer's default task pool are marked
// so that they carry their pipeline's logging context.
void installGLibLogHandler(LoggingProfilesSink* sink);

void gstLogFunction(GstDebugCategory* category, GstDebugLevel level, const gchar* file, const gchar* function,
                    gint line, GObject* object, GstDebugMessage* message, gpointer userData);
void glibLogHandler(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer userData);

} // namespace Ombrik::Talveen::Logging
