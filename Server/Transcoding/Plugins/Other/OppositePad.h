#pragma once

#include <gst/gst.h>

// Internal links of a one-in, one-out element: each pad links only to the other one.
inline GstIterator* opposite_pad_iterate_internal_links(GstPad* pad, GstPad* sinkpad, GstPad* srcpad)
{
    GstPad* other = pad == sinkpad ? srcpad : sinkpad;
    GValue value = G_VALUE_INIT;
    g_value_init(&value, GST_TYPE_PAD);
    g_value_set_object(&value, other);
    GstIterator* it = gst_iterator_new_single(GST_TYPE_PAD, &value);
    g_value_unset(&value);
    return it;
}
