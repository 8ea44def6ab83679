/*
 * Keeps a chain of GStreamer elements that grows at one end. srcPad is the pad the next element
 * gets linked to, and the object holds its own reference to it: each append links the old end,
 * releases it and takes the "src" pad of the last element added. Appending and getSinkPad take the
 * recursive lock; unlinkElements and removeAllElements do not take it themselves.
 */
#include "Server/Transcoding/StraightPipelineSegment.h"

namespace Ombrik::Talveen::Transcoding {

namespace {

// Unlinks the element from the element on the other side of its static pad, if linked.
void unlinkNeighbour(GstElement* element, const char* padName)
{
    GstPad* pad = gst_element_get_static_pad(element, padName);
    if (!pad)
        return;
    if (GstPad* peer = gst_pad_get_peer(pad))
    {
        // gst_pad_unlink wants the source pad first, so the order of the arguments follows the
        // pad's direction.
        if (GST_PAD_IS_SRC(pad))
            gst_pad_unlink(pad, peer);
        else
            gst_pad_unlink(peer, pad);
        gst_object_unref(peer);
    }
    gst_object_unref(pad);
}

} // namespace

StraightPipelineSegment::StraightPipelineSegment(GstBin* parent, GstPad* srcPad)
    : BasePipelineSegment(parent), srcPad(srcPad ? GST_PAD(gst_object_ref(srcPad)) : nullptr)
{
}

StraightPipelineSegment::~StraightPipelineSegment()
{
    if (srcPad)
        gst_object_unref(srcPad);
}

void StraightPipelineSegment::appendElement(GstElement* element)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    addElement(element, false);
    GstPad* sink = gst_element_get_static_pad(element, "sink");
    linkPads(srcPad, sink, true);
    if (sink)
        gst_object_unref(sink);
    if (srcPad)
        gst_object_unref(srcPad);
    // This is a new reference, which srcPad now owns; it is null when the element has no such pad.
    srcPad = gst_element_get_static_pad(element, "src");
}

void StraightPipelineSegment::appendCapsFilter(GstElement* element, GstCaps* caps)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    addElement(element, true);
    GstElement* filter = createElement("capsfilter");
    if (!filter)
        return;
    addElement(filter, false);
    g_object_set(filter, "caps", caps, nullptr);

    GstPad* elementSink = gst_element_get_static_pad(element, "sink");
    GstPad* elementSrc = gst_element_get_static_pad(element, "src");
    GstPad* filterSink = gst_element_get_static_pad(filter, "sink");
    linkPads(srcPad, elementSink, true);
    linkPads(elementSrc, filterSink, true);
    for (GstPad* pad : {elementSink, elementSrc, filterSink})
    {
        if (pad)
            gst_object_unref(pad);
    }
    // Comes after the linking of both the element's pads.
    elementAdded(element);
    if (srcPad)
        gst_object_unref(srcPad);
    srcPad = gst_element_get_static_pad(filter, "src");
}

void StraightPipelineSegment::unlinkElements()
{
    auto& list = *elements;
    // front, back and std::next below need at least one element. With three elements, the first is
    // cut from its upstream, the last from its downstream, and then the two links between them go.
    if (list.empty())
        return;
    unlinkNeighbour(list.front(), "sink");
    unlinkNeighbour(list.back(), "src");
    for (auto it = list.begin(); std::next(it) != list.end(); ++it)
        gst_element_unlink(*it, *std::next(it));
}

void StraightPipelineSegment::removeAllElements()
{
    if (srcPad)
        gst_object_unref(srcPad);
    // Cleared so that the destructor does not release the same reference again.
    srcPad = nullptr;
    BasePipelineSegment::removeAllElements();
}

GstPad* StraightPipelineSegment::getSinkPad()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (!elements->empty())
        return gst_element_get_static_pad(elements->front(), "sink");
    return srcPad ? gst_pad_get_peer(srcPad) : nullptr;
}

void StraightPipelineSegment::pushEvent(GstEvent* event)
{
    GstPad* sink = getSinkPad();
    GstPad* peer = sink ? gst_pad_get_peer(sink) : nullptr;
    // gst_pad_push_event takes the event over, so only the other path releases it. With elements,
    // the peer is the pad feeding the first one; without, it is srcPad itself, reached through its
    // own peer.
    if (peer)
        gst_pad_push_event(peer, event);
    else
        gst_event_unref(event);
    if (peer)
        gst_object_unref(peer);
    if (sink)
        gst_object_unref(sink);
}

} // namespace Ombrik::Talveen::Transcoding
