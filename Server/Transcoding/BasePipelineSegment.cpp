/*
 * Elements pass through here in a fixed order: createElement makes one with a floating reference,
 * addElement takes ownership and puts it into the parent bin, and the link methods then join it to
 * its neighbours. A failed link is logged and, on request, travels as a GError through postError
 * to the parent's bus, where the pipeline's owner meets it like any other element error. Teardown
 * runs the other way from deleteThis: links first, then elements, then the reference on the
 * parent.
 */
#include "Server/Transcoding/BasePipelineSegment.h"

#include "Server/Transcoding/LoggingGroup.h"

#include <algorithm>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Transcoding::BasePipelineSegment, "transcoding.segment")

namespace Ombrik::Talveen::Transcoding {

namespace {

// The caller frees the result with g_free. Absent caps give an allocated empty string, so the
// result can be freed and printed the same way in both cases.
gchar* capsText(GstPad* pad)
{
    GstCaps* caps = gst_pad_query_caps(pad, nullptr);
    gchar* text = caps ? gst_caps_to_string(caps) : g_strdup("");
    if (caps)
        gst_caps_unref(caps);
    return text;
}

// The name of the pad's parent element; "" without one.
std::string parentName(GstPad* pad)
{
    // This returns a new reference, so the name is copied into the string before the parent is
    // released.
    GstElement* parent = gst_pad_get_parent_element(pad);
    if (!parent)
        return std::string();
    std::string name = GST_ELEMENT_NAME(parent);
    gst_object_unref(parent);
    return name;
}

// The domain of the errors posted for failed links, which all carry code 0. GLib keeps the pointer
// instead of copying the text, so it has to be a literal.
GQuark decoderDomain()
{
    return g_quark_from_static_string("Decoder");
}

} // namespace

// A null parent is logged, not refused: the segment still exists, and the methods that use the
// parent test it first.
BasePipelineSegment::BasePipelineSegment(GstBin* parent) : parent(parent)
{
    if (parent)
        gst_object_ref(parent);
    else
        OMBRIK_LOG(Warning, "Parent can't be NULL!");
}

BasePipelineSegment::~BasePipelineSegment() = default;

// The parent goes last because removal works through the bin. This happens here and not in the
// destructor, where virtual calls would no longer reach a subclass's unlinkElements.
void BasePipelineSegment::deleteThis()
{
    unlinkElements();
    removeAllElements();
    if (parent)
        gst_object_unref(parent);
    parent = nullptr;
    RefCountedObject::deleteThis();
}

Logging::LoggingContext BasePipelineSegment::loggingContext() const
{
    return parent ? getLoggingGroup(GST_OBJECT(parent)) : Logging::LoggingContext();
}

void BasePipelineSegment::addElement(GstElement* element, bool silent)
{
    // Recursive, so an elementAdded override may add further elements from inside this call.
    std::lock_guard<std::recursive_mutex> guard(lock);
    elements.append(element);
    // Turns the factory's floating reference into the segment's own. The bin then takes a separate
    // one, so removing the element from the bin later doesn't destroy it.
    gst_object_ref_sink(element);
    if (parent)
        gst_bin_add(parent, element);
    // Has to follow gst_bin_add, since the state is copied from the parent. Without it, an element
    // added to a running pipeline would stay in NULL and pass no data.
    gst_element_sync_state_with_parent(element);
    if (!silent)
        elementAdded(element);
}

void BasePipelineSegment::elementAdded(GstElement*)
{
}

void BasePipelineSegment::unlinkElements()
{
}

void BasePipelineSegment::removeElement(GstElement* element)
{
    auto& list = *elements;
    auto found = std::find(list.begin(), list.end(), element);
    if (found == list.end())
        return;
    list.erase(found);
    // The bin is looked up on the element, so one that is already out of its bin skips this and is
    // still stopped and released.
    if (GstObject* bin = gst_object_get_parent(GST_OBJECT(element)))
    {
        gst_bin_remove(GST_BIN(bin), element);
        gst_object_unref(bin);
    }
    // The segment's reference keeps the element alive up to here; GStreamer requires an element to
    // be in NULL before its last reference goes.
    gst_element_set_state(element, GST_STATE_NULL);
    gst_object_unref(element);
}

void BasePipelineSegment::removeAllElements()
{
    // An empty list makes a repeated call harmless.
    auto& list = *elements;
    if (list.empty())
        return;
    // Three separate passes: no element is stopped while another of the segment is still in the
    // bin, and none is released before all have been stopped.
    for (GstElement* element : list)
    {
        if (GstObject* bin = gst_object_get_parent(GST_OBJECT(element)))
        {
            gst_bin_remove(GST_BIN(bin), element);
            gst_object_unref(bin);
        }
    }
    for (GstElement* element : list)
        gst_element_set_state(element, GST_STATE_NULL);
    for (GstElement* element : list)
        gst_object_unref(element);
    list.clear();
}

GstElement* BasePipelineSegment::createElement(const Foundation::String& factoryName)
{
    GstElement* element = gst_element_factory_make(factoryName.c_str(), nullptr);
    if (!element)
        OMBRIK_LOG(Error, "Couldn't create element '%s'.", factoryName.c_str());
    return element;
}

bool BasePipelineSegment::linkElements(GstElement* source, GstElement* sink, bool postError)
{
    if (gst_element_link(source, sink))
    {
        OMBRIK_LOG(Log, "Linking element '%s' with '%s' succeeded.", GST_ELEMENT_NAME(source), GST_ELEMENT_NAME(sink));
        return true;
    }
    OMBRIK_LOG(Error, "Linking element '%s' with '%s' failed.", GST_ELEMENT_NAME(source), GST_ELEMENT_NAME(sink));
    // The parameter hides the method of the same name, hence the explicit this.
    if (postError)
        this->postError(g_error_new(decoderDomain(), 0, "Couldn't link element '%s' with '%s'.", GST_ELEMENT_NAME(source),
                                    GST_ELEMENT_NAME(sink)));
    return false;
}

bool BasePipelineSegment::linkPads(GstPad* source, GstPad* sink, bool postError)
{
    // A null pad is logged only; nothing reaches the bus, even with postError set.
    if (!source || !sink)
    {
        OMBRIK_LOG(Error, "Trying to link a null pad");
        return false;
    }
    const std::string sourceName = parentName(source);
    const std::string sinkName = parentName(sink);
    GstPadLinkReturn result = gst_pad_link(source, sink);
    if (GST_PAD_LINK_SUCCESSFUL(result))
    {
        OMBRIK_LOG(Log, "Linking element '%s' with '%s' succeeded.", sourceName.c_str(), sinkName.c_str());
        return true;
    }
    // Caps are queried on failure alone, to show in the log why the two sides didn't agree.
    gchar* sourceCaps = capsText(source);
    gchar* sinkCaps = capsText(sink);
    OMBRIK_LOG(Error, "Linking element '%s' with '%s' failed (%i).\nCouldn't link caps '%s'\nwith '%s'.", sourceName.c_str(),
               sinkName.c_str(), static_cast<int>(result), sourceCaps, sinkCaps);
    g_free(sourceCaps);
    g_free(sinkCaps);
    if (postError)
        this->postError(
            g_error_new(decoderDomain(), 0, "Couldn't link element '%s' with '%s'.", sourceName.c_str(), sinkName.c_str()));
    return false;
}

void BasePipelineSegment::postError(GError* error)
{
    GstMessage* message = gst_message_new_error(nullptr, error, nullptr);
    // The message holds its own copy of the error, so the one handed in is freed whether or not
    // there is a bus.
    g_error_free(error);
    GstBus* bus = parent ? gst_element_get_bus(GST_ELEMENT(parent)) : nullptr;
    if (bus)
    {
        // Posting takes over the message; without a bus it has to be released by hand below.
        gst_bus_post(bus, message);
        gst_object_unref(bus);
    }
    else
    {
        gst_message_unref(message);
    }
}

} // namespace Ombrik::Talveen::Transcoding
