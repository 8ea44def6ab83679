#pragma once

// Helpers of the stream-fixer tests: bytes in and out of buffers and files, the outside
// launcher, and the harness run of a whole input.

#include "tests/Server/Transcoding/Plugins/Other/OtherPlugins.h"

#include <gst/check/gstharness.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace Ombrik::TestSupport {

using Bytes = std::vector<guint8>;

inline Bytes bytesOf(GstBuffer* buffer)
{
    Bytes bytes(gst_buffer_get_size(buffer));
    gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
    return bytes;
}

inline Bytes readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline GstBuffer* bufferOf(const Bytes& bytes, GstClockTime pts = GST_CLOCK_TIME_NONE, GstClockTime dts = GST_CLOCK_TIME_NONE)
{
    GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = dts;
    return buffer;
}

// ombrik-launch with the pipeline; its exit status (0 at end of stream). Its standard error
// goes to errors when given.
inline int launch(const std::string& pipeline, const std::string& errors = "/dev/null", const std::string& environment = "")
{
    const int status = std::system((environment + " " + OMBRIK_LAUNCH + " " + pipeline + " >/dev/null 2>'" + errors + "'").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every buffer the element makes of input pushed in pieces of chunk bytes, then end of stream.
inline std::vector<GstBuffer*> runHarness(GstHarness* harness, const Bytes& input, gsize chunk)
{
    std::vector<GstBuffer*> out;
    for (gsize at = 0; at < input.size(); at += chunk) {
        const gsize size = std::min(chunk, input.size() - at);
        gst_harness_push(harness, gst_buffer_new_memdup(input.data() + at, size));
        while (GstBuffer* buffer = gst_harness_try_pull(harness))
            out.push_back(buffer);
    }
    gst_harness_push_event(harness, gst_event_new_eos());
    while (GstBuffer* buffer = gst_harness_try_pull(harness))
        out.push_back(buffer);
    return out;
}

} // namespace Ombrik::TestSupport
