#include "Server/Transcoding/LoggingGroup.h"

#include <mutex>

namespace Ombrik {
namespace Talveen {
namespace Transcoding {

using Logging::LoggingContext;

namespace {

GQuark groupQuark()
{
    static GQuark quark = g_quark_from_static_string("ombrik.logging.group");
    return quark;
}

GQuark handOnQuark()
{
    static GQuark quark = g_quark_from_static_string("ombrik.logging.group.handon");
    return quark;
}

// Guards the stored contexts. Not the object lock: GStreamer logs while holding it, and
// the log bridge reads the group.
std::mutex groupLock;

void deleteContext(gpointer data)
{
    delete static_cast<LoggingContext*>(data);
}

void store(GstElement* element, const LoggingContext& context)
{
    std::lock_guard<std::mutex> lock(groupLock);
    g_object_set_qdata_full(G_OBJECT(element), groupQuark(), new LoggingContext(context), deleteContext);
}

// An element added anywhere below the bin takes the bin's current group.
void onDeepElementAdded(GstBin* bin, GstBin*, GstElement* element, gpointer)
{
    bool found = false;
    LoggingContext context = getLoggingGroup(GST_OBJECT(bin), &found);
    if (found)
        store(element, context);
}

void clear(GstElement* element)
{
    std::lock_guard<std::mutex> lock(groupLock);
    g_object_set_qdata(G_OBJECT(element), groupQuark(), nullptr);
}

// Calls apply for every element inside the bin, at any depth.
template <class Apply>
void forEachChild(GstBin* bin, Apply apply)
{
    GstIterator* it = gst_bin_iterate_recurse(bin);
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done)
    {
        switch (gst_iterator_next(it, &item))
        {
        case GST_ITERATOR_OK:
            apply(GST_ELEMENT(g_value_get_object(&item)));
            g_value_reset(&item);
            break;
        case GST_ITERATOR_RESYNC:
            gst_iterator_resync(it);
            break;
        default:
            done = true;
            break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

void storeInChildren(GstBin* bin, const LoggingContext& context)
{
    forEachChild(bin, [&](GstElement* element) { store(element, context); });
}

// An element taken out of the tree, and all inside it, no longer belongs to its pipeline.
void onDeepElementRemoved(GstBin*, GstBin*, GstElement* element, gpointer)
{
    clear(element);
    if (GST_IS_BIN(element))
        forEachChild(GST_BIN(element), clear);
}

} // namespace

LoggingContext getLoggingGroup(GstObject* object, bool* found)
{
    // No object lock here: GStreamer logs while holding it. The caller's message keeps the
    // object (and a pad's parent) alive.
    GstObject* element = nullptr;
    if (object && GST_IS_ELEMENT(object))
        element = object;
    else if (object && GST_IS_PAD(object) && GST_OBJECT_PARENT(object) && GST_IS_ELEMENT(GST_OBJECT_PARENT(object)))
        element = GST_OBJECT_PARENT(object);

    LoggingContext result;
    bool stored = false;
    if (element)
    {
        std::lock_guard<std::mutex> lock(groupLock);
        if (auto* context = static_cast<LoggingContext*>(g_object_get_qdata(G_OBJECT(element), groupQuark())))
        {
            result = *context;
            stored = true;
        }
    }
    if (found)
        *found = stored;
    return result;
}

void setLoggingGroup(GstElement* element, const LoggingContext& context)
{
    if (!element)
        return;
    store(element, context);
    if (GST_IS_BIN(element))
    {
        storeInChildren(GST_BIN(element), context);
        if (!g_object_get_qdata(G_OBJECT(element), handOnQuark()))
        {
            g_object_set_qdata(G_OBJECT(element), handOnQuark(), GINT_TO_POINTER(1));
            g_signal_connect(element, "deep-element-added", G_CALLBACK(onDeepElementAdded), nullptr);
            g_signal_connect(element, "deep-element-removed", G_CALLBACK(onDeepElementRemoved), nullptr);
        }
    }
}

} // namespace Transcoding
} // namespace Talveen
} // namespace Ombrik
