#pragma once

// A test element registered under the name of an element that the branch segments create but
// that is built elsewhere, for wiring only: "mpeg4postprocessor".

#include <gst/gst.h>

namespace SegmentTests {

// Registers the stand-ins once.
void registerStandIns();

// A free-standing source pad that carries the caps as its current caps, as a decoder's pad
// does, for wiring tests.
struct CapsPad
{
    explicit CapsPad(const char* caps) : pad(gst_pad_new(nullptr, GST_PAD_SRC))
    {
        gst_pad_set_active(pad, TRUE);
        gst_pad_push_event(pad, gst_event_new_stream_start("test"));
        GstCaps* parsed = gst_caps_from_string(caps);
        gst_pad_push_event(pad, gst_event_new_caps(parsed));
        gst_caps_unref(parsed);
    }
    ~CapsPad()
    {
        gst_pad_set_active(pad, FALSE);
        gst_object_unref(pad);
    }
    CapsPad(const CapsPad&) = delete;
    CapsPad& operator=(const CapsPad&) = delete;

    GstCaps* caps() { return gst_pad_get_current_caps(pad); }
    GstPad* pad;
};

} // namespace SegmentTests
