// ombrik-launch: gst-launch-1.0 with our static plug-ins. Runs the pipeline given by the
// arguments to its end; exit status 0 at end of stream, 1 on any error (printed).

#include "External/Common/Logging.h"
#include "Server/Core/Settings/PathManager.h"
#include "Server/Transcoding/GStreamerStartup.h"
#include "Server/Transcoding/Plugins/External/Vorkast.h"

#include <Poco/Exception.h>

#include <gst/gst.h>

#include <cstdio>

// Failures before the pipeline runs return 1 directly. After that the status depends on whether
// end of stream or an error reaches the bus first.
int main(int argc, char** argv)
{
    // gst_init takes the GStreamer options it knows out of argc and argv, so the argument check
    // and the parse below see only the rest.
    gst_init(&argc, &argv);
    // The encoder link logs where the server's does: "encoding-client.log" in the Logs folder.
    try
    {
        Ombrik::Talveen::External::setupLogging(
            Ombrik::Talveen::PathManager::instance()
                .getFilePath(Ombrik::Talveen::PathManager::eLogsFolder, "encoding-client.log", true)
                .str());
    }
    catch (const Poco::Exception& e)
    {
        // A log that cannot be opened is reported and the run goes on without it.
        std::fprintf(stderr, "Could not open the encoder log: %s\n", e.displayText().c_str());
    }
    // Stands before the parse, which can build only elements whose factories are already
    // registered.
    Ombrik::Talveen::Transcoding::registerStaticPluginTable();
    if (argc < 2)
    {
        std::fprintf(stderr, "Usage: %s PIPELINE-DESCRIPTION\n", argv[0]);
        return 1;
    }

    GError* error = nullptr;
    // argv + 1 skips the program name; the array ends with a null pointer, as gst_parse_launchv
    // needs.
    GstElement* pipeline = gst_parse_launchv(const_cast<const gchar**>(argv + 1), &error);
    // The parser can return a partly built pipeline together with an error, so both are checked
    // and such a pipeline is released.
    if (!pipeline || error)
    {
        std::fprintf(stderr, "Could not build the pipeline: %s\n", error ? error->message : "unknown error");
        g_clear_error(&error);
        if (pipeline)
            gst_object_unref(pipeline);
        return 1;
    }

    // Stays 1 unless end of stream arrives.
    int status = 1;
    GstBus* bus = gst_element_get_bus(pipeline);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        std::fprintf(stderr, "Could not start the pipeline\n");
    // Waits without a time limit and discards messages of other types. A pipeline posts EOS only
    // after all its sinks have reached it, so no output is cut short.
    GstMessage* message = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS)
    {
        status = 0;
    }
    else
    {
        GError* failure = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &failure, &debug);
        // The source's name is read while the message still holds its reference to the source.
        std::fprintf(stderr, "ERROR from %s: %s\n%s\n", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)),
                     failure ? failure->message : "unknown error", debug ? debug : "");
        g_clear_error(&failure);
        g_free(debug);
    }
    gst_message_unref(message);
    // An element must be back in the NULL state before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    Ombrik::Talveen::Transcoding::Vorkast::shutdownClient();
    return status;
}
