#pragma once

#include <gst/gst.h>

// Internal links of a one-in, one-out element: each pad links only to the other one. The other
// pad is looked up through the element, under its lock: any thread may ask, also one that has
// never seen the fields the element's init filled in.
inline GstIterator* opposite_pad_iterate_internal_links(GstPad* pad, GstObject* parent)
{
    GstPad* other = GST_IS_ELEMENT(parent) ? gst_element_get_static_pad(GST_ELEMENT(parent), GST_PAD_IS_SINK(pad) ? "src" : "sink")
                                           : nullptr;
    GValue value = G_VALUE_INIT;
    g_value_init(&value, GST_TYPE_PAD);
    g_value_set_object(&value, other);
    GstIterator* it = gst_iterator_new_single(GST_TYPE_PAD, &value);
    g_value_unset(&value);
    if (other)
        gst_object_unref(other);
    return it;
}
