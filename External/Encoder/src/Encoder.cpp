#include "External/Encoder/src/Encoder.h"

#include "External/Common/CloseStreamAtom.h"
#include "External/Common/EndOfStreamAtom.h"
#include "External/Common/ForceKeyFrameAtom.h"
#include "External/Common/InputDataAtom.h"
#include "External/Common/OutputDataAtom.h"
#include "External/Common/PayloadPool.h"
#include "External/Common/StreamManager.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#include <gst/video/video.h>

#include <Poco/Logger.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace Ombrik {
namespace Talveen {
namespace External {

namespace {

Poco::Logger& logger()
{
    return Poco::Logger::get("rpc.encoder");
}

// The integer a value holds, for setting it on a property of another integer type.
bool integerOf(const GValue* value, gint64& signedValue, guint64& unsignedValue, bool& isSigned)
{
    switch (G_TYPE_FUNDAMENTAL(G_VALUE_TYPE(value)))
    {
    case G_TYPE_INT: signedValue = g_value_get_int(value); isSigned = true; return true;
    case G_TYPE_LONG: signedValue = g_value_get_long(value); isSigned = true; return true;
    case G_TYPE_INT64: signedValue = g_value_get_int64(value); isSigned = true; return true;
    case G_TYPE_UINT: unsignedValue = g_value_get_uint(value); isSigned = false; return true;
    case G_TYPE_ULONG: unsignedValue = g_value_get_ulong(value); isSigned = false; return true;
    case G_TYPE_UINT64: unsignedValue = g_value_get_uint64(value); isSigned = false; return true;
    default: return false;
    }
}

// Converts an integer to the property's own integer or enumeration type; false when the
// property is of neither kind or the number does not fit it.
bool convertInteger(const GValue* value, GParamSpec* spec, GValue& target)
{
    gint64 s = 0;
    guint64 u = 0;
    bool isSigned = false;
    if (!integerOf(value, s, u, isSigned))
        return false;
    // Both views of the number, or "does not fit" when it has no such view.
    const bool fitsSigned = isSigned || u <= static_cast<guint64>(std::numeric_limits<gint64>::max());
    const bool fitsUnsigned = !isSigned || s >= 0;
    const gint64 asSigned = isSigned ? s : static_cast<gint64>(u);
    const guint64 asUnsigned = isSigned ? static_cast<guint64>(s) : u;
    GType type = G_PARAM_SPEC_VALUE_TYPE(spec);
    g_value_init(&target, type);
    switch (G_TYPE_FUNDAMENTAL(type))
    {
    case G_TYPE_INT:
        if (!fitsSigned || asSigned < G_MININT || asSigned > G_MAXINT)
            return false;
        g_value_set_int(&target, static_cast<gint>(asSigned));
        return true;
    case G_TYPE_LONG:
        if (!fitsSigned)
            return false;
        g_value_set_long(&target, static_cast<glong>(asSigned));
        return true;
    case G_TYPE_INT64:
        if (!fitsSigned)
            return false;
        g_value_set_int64(&target, asSigned);
        return true;
    case G_TYPE_UINT:
        if (!fitsUnsigned || asUnsigned > G_MAXUINT)
            return false;
        g_value_set_uint(&target, static_cast<guint>(asUnsigned));
        return true;
    case G_TYPE_ULONG:
        if (!fitsUnsigned)
            return false;
        g_value_set_ulong(&target, static_cast<gulong>(asUnsigned));
        return true;
    case G_TYPE_UINT64:
        if (!fitsUnsigned)
            return false;
        g_value_set_uint64(&target, asUnsigned);
        return true;
    case G_TYPE_ENUM:
    {
        GEnumClass* enumClass = G_ENUM_CLASS(g_type_class_ref(type));
        bool known = fitsSigned && asSigned >= G_MININT && asSigned <= G_MAXINT
                     && g_enum_get_value(enumClass, static_cast<gint>(asSigned)) != nullptr;
        g_type_class_unref(enumClass);
        if (!known)
            return false;
        g_value_set_enum(&target, static_cast<gint>(asSigned));
        return true;
    }
    default:
        return false;
    }
}

// Gives the pages that lie wholly inside a buffer's bytes back to the system; the buffer stays
// valid, and its next writer gets zeroed pages.
void releasePages(GstBuffer* buffer)
{
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(map.data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(map.data) + map.size) & ~(page - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    gst_buffer_unmap(buffer, &map);
}

} // namespace

Encoder::Encoder(StreamManager& manager, std::string streamName)
    : _manager(manager)
    , _streamName(std::move(streamName))
    , _encoderThread([this] { run(); })
{
}

Encoder::~Encoder()
{
    if (_encoderThread.joinable())
        _encoderThread.join();
}

void Encoder::run()
{
    try
    {
        while (AtomPtr atom = _manager.takeAtom(_streamName))
        {
            setUp(*atom);
            processAtom(*atom);
        }
        logger().information("Encoder received NULL atom. Shutting down.");
    }
    catch (const std::exception& e)
    {
        // An exception must not end the whole program from this thread: the stream fails.
        try
        {
            fail(e.what());
        }
        catch (const std::exception&)
        {
        }
    }
    tearDown();
    // The pictures the stream's pool kept go, and what the stream's threads freed stays in
    // their arenas, which outlive them, until trimmed.
    PayloadPool::instance().trim();
    malloc_trim(0);
    _finished = true;
}

void Encoder::tearDown()
{
    if (_bin)
    {
        gst_element_set_state(_bin, GST_STATE_NULL);
        if (GstBus* bus = gst_element_get_bus(_bin))
        {
            gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
            gst_object_unref(bus);
        }
        gst_object_unref(_bin);
        _bin = nullptr;
        _encoderElement = nullptr;
        _sinkElement = nullptr;
    }
    if (_lastSegment)
    {
        gst_segment_free(_lastSegment);
        _lastSegment = nullptr;
    }
}

void Encoder::setUp(Atom& atom)
{
    if (_bin || atom.type() != Atom::InputData)
        return;
    auto& input = static_cast<InputDataAtom&>(atom);
    _bin = gst_bin_new("bin");
    gst_object_ref_sink(_bin);
    // A bin outside a pipeline has no bus of its own: give it one, to hear its elements' errors.
    GstBus* bus = gst_bus_new();
    gst_bus_set_sync_handler(bus, &Encoder::busMessage, this, nullptr);
    gst_element_set_bus(_bin, bus);
    gst_object_unref(bus);

    _encoderElement = gst_element_factory_make("x264enc", nullptr);
    _sinkElement = gst_element_factory_make("appsink", nullptr);
    if (!_encoderElement || !_sinkElement)
    {
        if (_encoderElement)
            gst_object_unref(gst_object_ref_sink(_encoderElement));
        if (_sinkElement)
            gst_object_unref(gst_object_ref_sink(_sinkElement));
        _encoderElement = nullptr;
        _sinkElement = nullptr;
        fail("the elements \"x264enc\" and \"appsink\" are not both installed");
        return;
    }

    std::string streamFormat = "avc";
    if (const GstStructure* settings = input.settings())
    {
        GstStructure* copy = gst_structure_copy(settings);
        if (const gchar* format = gst_structure_get_string(copy, "stream-format"))
        {
            streamFormat = format;
            gst_structure_remove_field(copy, "stream-format");
        }
        gst_structure_foreach(copy, &Encoder::applySetting, _encoderElement);
        gst_structure_free(copy);
    }

    gst_bin_add_many(GST_BIN(_bin), _encoderElement, _sinkElement, nullptr);
    GstCaps* filter = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, streamFormat.c_str(), nullptr);
    const bool linked = gst_element_link_filtered(_encoderElement, _sinkElement, filter);
    gst_caps_unref(filter);
    if (!linked)
    {
        fail("the encoder cannot produce \"" + streamFormat + "\"");
        return;
    }

    g_object_set(_sinkElement, "emit-signals", TRUE, nullptr);
    g_signal_connect(_sinkElement, "new-sample", G_CALLBACK(&Encoder::newSample), this);
    g_signal_connect(_sinkElement, "eos", G_CALLBACK(&Encoder::endOfStream), this);

    GstCaps* caps = input.caps() ? gst_caps_copy(input.caps()) : nullptr;
    gst_element_set_state(_bin, GST_STATE_PLAYING);
    GstPad* pad = gst_element_get_static_pad(_encoderElement, "sink");
    GstEvent* start = gst_event_new_stream_start("stream");
    gst_event_set_group_id(start, gst_util_group_id_next());
    gst_pad_send_event(pad, start);
    if (caps)
    {
        if (!gst_pad_send_event(pad, gst_event_new_caps(caps)))
            fail("the encoder refuses the caps of the stream");
        gst_caps_unref(caps);
    }
    gst_object_unref(pad);
}

void Encoder::processAtom(Atom& atom)
{
    if (!_encoderElement || _failed)
        return;
    switch (atom.type())
    {
    case Atom::InputData:
    {
        auto& input = static_cast<InputDataAtom&>(atom);
        if (!input.buffer())
            return;
        GstBuffer* buffer = gst_buffer_ref(input.buffer());
        GstPad* pad = gst_element_get_static_pad(_encoderElement, "sink");
        // Byte for byte, reserved fields included: any change makes a new segment event.
        if (!_lastSegment || std::memcmp(_lastSegment, &input.segment(), sizeof(GstSegment)) != 0)
        {
            if (_lastSegment)
                gst_segment_free(_lastSegment);
            _lastSegment = gst_segment_copy(&input.segment());
            gst_pad_send_event(pad, gst_event_new_segment(_lastSegment));
        }
        GstFlowReturn result = gst_pad_chain(pad, buffer);
        gst_object_unref(pad);
        // x264 copies the picture into frames of its own while x264enc takes it, yet x264enc
        // keeps the buffer until the picture comes out encoded, a look-ahead and the frame
        // threads later (some 17 pictures, 1.4 MB each at 720p): its pages are not read again.
        releasePages(input.buffer());
        if (result <= GST_FLOW_NOT_NEGOTIATED)
            fail(std::string("encoding failed: ") + gst_flow_get_name(result));
        break;
    }
    case Atom::ForceKeyFrame:
    {
        auto& request = static_cast<ForceKeyFrameAtom&>(atom);
        GstPad* pad = gst_element_get_static_pad(_encoderElement, "src");
        gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(request.runningTime(), TRUE, 1));
        gst_object_unref(pad);
        break;
    }
    case Atom::EndOfStream:
    {
        GstPad* pad = gst_element_get_static_pad(_encoderElement, "sink");
        gst_pad_send_event(pad, gst_event_new_eos());
        gst_object_unref(pad);
        break;
    }
    default:
        break;
    }
}

void Encoder::fail(const std::string& reason)
{
    // Once per stream: the peer learns of it through the close, and this side's stream ends,
    // which ends this encoder's loop.
    if (_failed.exchange(true))
        return;
    logger().error("Encoding of stream " + _streamName + " failed: " + reason);
    _manager.sendAtom(new CloseStreamAtom(_streamName), false, false);
    _manager.closeStream(_streamName);
}

GstFlowReturn Encoder::newSample(GstAppSink* sink, gpointer self)
{
    auto* encoder = static_cast<Encoder*>(self);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    // Called from GStreamer's C code: nothing may unwind through it.
    try
    {
        if (buffer)
        {
            AtomPtr atom(new OutputDataAtom(encoder->_streamName, caps ? gst_caps_ref(caps) : nullptr,
                                            gst_sample_get_segment(sample), gst_buffer_ref(buffer)));
            // Output of a stream that was closed meanwhile is dropped.
            encoder->_manager.sendAtom(atom, false, true);
        }
    }
    catch (const std::exception& e)
    {
        logger().error(std::string("Cannot send encoded output: ") + e.what());
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

void Encoder::endOfStream(GstAppSink*, gpointer self)
{
    auto* encoder = static_cast<Encoder*>(self);
    try
    {
        encoder->_manager.sendAtom(new EndOfStreamAtom(encoder->_streamName), false, true);
    }
    catch (const std::exception& e)
    {
        logger().error(std::string("Cannot send the end of stream: ") + e.what());
    }
}

gboolean Encoder::applySetting(GQuark field, const GValue* value, gpointer element)
{
    const gchar* name = g_quark_to_string(field);
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
    if (!spec)
        return TRUE;  // names no property: no effect
    if (G_VALUE_HOLDS_STRING(value))
    {
        gst_util_set_object_arg(G_OBJECT(element), name, g_value_get_string(value));
        return TRUE;
    }
    GValue target = G_VALUE_INIT;
    if (convertInteger(value, spec, target))
    {
        g_object_set_property(G_OBJECT(element), name, &target);
    }
    else
    {
        if (G_IS_VALUE(&target))
            g_value_unset(&target);
        g_value_init(&target, G_PARAM_SPEC_VALUE_TYPE(spec));
        // A value that does not fit the property has no effect.
        if (g_value_transform(value, &target) && !g_param_value_validate(spec, &target))
            g_object_set_property(G_OBJECT(element), name, &target);
    }
    g_value_unset(&target);
    return TRUE;
}

GstBusSyncReply Encoder::busMessage(GstBus*, GstMessage* message, gpointer self)
{
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
    {
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        try
        {
            static_cast<Encoder*>(self)->fail(std::string(error ? error->message : "unknown error")
                                              + (debug ? std::string(" (") + debug + ")" : std::string()));
        }
        catch (const std::exception&)
        {
            // Called from GStreamer's C code: nothing may unwind through it.
        }
        g_clear_error(&error);
        g_free(debug);
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
}

} // namespace External
} // namespace Talveen
} // namespace Ombrik
