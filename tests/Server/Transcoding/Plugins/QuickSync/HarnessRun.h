#pragma once

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <vector>

namespace Ombrik::QuickSyncTests {

// An element in a harness and the buffers it gave, in order; the harness is torn down with it.
class HarnessRun
{
public:
    explicit HarnessRun(GstHarness* harness) : harness(harness) {}
    ~HarnessRun()
    {
        for (GstBuffer* buffer : out)
            gst_buffer_unref(buffer);
        gst_harness_teardown(harness);
    }
    HarnessRun(const HarnessRun&) = delete;
    HarnessRun& operator=(const HarnessRun&) = delete;

    void endOfStream()
    {
        gst_harness_push_event(harness, gst_event_new_eos());
        pull();
    }
    void pull()
    {
        while (GstBuffer* buffer = gst_harness_try_pull(harness))
            out.push_back(buffer);
    }
    std::vector<GstClockTime> times() const
    {
        std::vector<GstClockTime> all;
        for (GstBuffer* buffer : out)
            all.push_back(GST_BUFFER_PTS(buffer));
        return all;
    }

    GstHarness* harness;
    std::vector<GstBuffer*> out;
};

} // namespace Ombrik::QuickSyncTests
