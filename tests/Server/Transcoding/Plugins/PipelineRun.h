#pragma once

// Runs a gst-launch style pipeline in this process until end of stream or the first error,
// for tests of our own elements; they are registered by the test program before.

#include <gst/gst.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace Ombrik::TestSupport {

struct PipelineResult {
    bool parsed = false;
    bool eos = false;
    GQuark errorDomain = 0;
    int errorCode = 0;
    std::string errorText;
};

// atEnd, when given, sees the pipeline after end of stream or the error, before it stops.
inline PipelineResult runPipeline(const std::string& description, const std::function<void(GstElement*)>& atEnd = {},
    GstClockTime limit = 120 * GST_SECOND)
{
    PipelineResult result;
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline || error) {
        result.errorText = error ? error->message : "no pipeline";
        g_clear_error(&error);
        if (pipeline)
            gst_object_unref(pipeline);
        return result;
    }
    result.parsed = true;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, limit, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
        result.eos = true;
    } else if (message) {
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        result.errorDomain = error->domain;
        result.errorCode = error->code;
        result.errorText = error->message;
        g_clear_error(&error);
        g_free(debug);
    } else {
        result.errorText = "timed out";
    }
    if (message)
        gst_message_unref(message);
    if (atEnd)
        atEnd(pipeline);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return result;
}

// A temporary folder for the media of one test, removed with everything in it.
class TemporaryMediaFolder {
public:
    TemporaryMediaFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "ombrik-media-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            _path = pattern;
    }
    ~TemporaryMediaFolder()
    {
        std::error_code ignored;
        if (!_path.empty())
            std::filesystem::remove_all(_path, ignored);
    }
    TemporaryMediaFolder(const TemporaryMediaFolder&) = delete;
    TemporaryMediaFolder& operator=(const TemporaryMediaFolder&) = delete;

    std::string file(const std::string& name) const { return (_path / name).string(); }
    bool valid() const { return !_path.empty(); }

private:
    std::filesystem::path _path;
};

} // namespace Ombrik::TestSupport
