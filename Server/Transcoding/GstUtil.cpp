/*
 * Helpers for pipeline code: they turn caps into text and names, follow pads upstream, classify
 * and create elements, and wait for the main loop. Stream names and decoder lookups share one
 * upstream walk that collects its references for the caller to drop, and elements are classified
 * by the lower-cased class text of their factory. The only data kept between calls is the map of
 * stream names, guarded by a spin lock and cleared pad by pad as pads are finalised.
 */
#include "Server/Transcoding/GstUtil.h"
#include "Server/Foundation/ServerMainContext.h"

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/SpinLockGuard.h"
#include "Server/Subtitles/SubtitleMimeTypes.h"
#include "Server/Transcoding/Plugins/VLC/VLCComponents.h"

#define GST_USE_UNSTABLE_API
#include <gst/codecparsers/gsth264parser.h>
#include <gst/pbutils/pbutils.h>

#include <Poco/Event.h>
#include <Poco/Exception.h>

#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

OMBRIK_DEFINE_FILE_LOGGER("transcoding.util")

namespace Ombrik::Talveen::Transcoding {

using Foundation::String;

namespace {

// Takes ownership of a GLib-allocated string and frees it; null gives an empty string.
String takeText(gchar* text)
{
    String result(text ? text : "");
    g_free(text);
    return result;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or it would match at every position.
void replaceAll(std::string& text, const char* from, const char* to)
{
    const std::size_t fromLength = std::strlen(from);
    const std::size_t toLength = std::strlen(to);
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + toLength))
        text.replace(at, fromLength, to);
}

std::string lowerAscii(const char* text)
{
    std::string result(text ? text : "");
    for (auto& c : result)
        c = g_ascii_tolower(c);
    return result;
}

// A class such as "Codec/Decoder/Video" comes back as "codec/decoder/video". A null factory gives
// an empty text, which matches none of the searches made on it.
std::string klassOf(GstElementFactory* factory)
{
    return factory ? lowerAscii(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS)) : std::string();
}

// The first pad of the pad's internal links, with a reference; null when there is none.
GstPad* firstInternalLink(GstPad* pad)
{
    GstIterator* it = gst_pad_iterate_internal_links(pad);
    if (!it)
        return nullptr;
    GstPad* result = nullptr;
    GValue item = G_VALUE_INIT;
    for (bool done = false; !done;)
    {
        switch (gst_iterator_next(it, &item))
        {
        case GST_ITERATOR_OK:
            // Adds the reference that the caller receives; the one held by the iterator's value
            // goes with the unset below.
            result = GST_PAD(g_value_dup_object(&item));
            done = true;
            break;
        // The links changed during the iteration, so it starts again from the beginning.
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
    return result;
}

// Walks upstream from the pad until stop accepts a pad's parent element, and returns that
// element (no new reference; the caller's pad keeps the chain alive). Every reference the walk
// takes is put into held, so that the caller drops them when it is safe to.
template <class Stop>
GstElement* walkUpstream(GstPad* pad, Stop stop, std::vector<GstObject*>& held, GstPad** stoppedAt)
{
    // Each turn goes from a source pad to its element, across to that element's linked sink pad
    // and on to the peer, the next source pad. Start from a source pad: from a sink pad the same
    // steps would lead downstream. The pad's own element is tested first.
    GstPad* current = resolveGhostPad(pad);
    while (current)
    {
        held.push_back(GST_OBJECT(current));
        GstElement* parent = gst_pad_get_parent_element(current);
        if (parent)
        {
            held.push_back(GST_OBJECT(parent));
            if (stop(parent))
            {
                // Like the returned element, this pad carries no reference of its own; it stays
                // valid through held until the caller drops that.
                if (stoppedAt)
                    *stoppedAt = current;
                return parent;
            }
        }
        GstPad* internal = firstInternalLink(current);
        // No internal link means there is nothing further upstream, as with an element that has no
        // sink pad.
        if (!internal)
            return nullptr;
        held.push_back(GST_OBJECT(internal));
        // A ghost pad here is the edge of the enclosing bin; the walk does not leave the bin.
        if (GST_IS_GHOST_PAD(internal))
            return nullptr;
        GstPad* peer = gst_pad_get_peer(internal);
        // A ghost peer belongs to a bin upstream, so the walk enters that bin through the target.
        // The target's reference is put into held on the next turn; a ghost pad without a target
        // ends the loop.
        if (peer && GST_IS_GHOST_PAD(peer))
        {
            held.push_back(GST_OBJECT(peer));
            peer = gst_ghost_pad_get_target(GST_GHOST_PAD(peer));
        }
        current = peer;
    }
    return nullptr;
}

// Must not run under streamNameLock, since an unref here can finalise a pad and call
// onPadFinalized.
void dropAll(std::vector<GstObject*>& held)
{
    for (GstObject* object : held)
        gst_object_unref(object);
    held.clear();
}

// Stream names by pad, guarded by one spin lock; an entry goes when its pad is finalised.
Foundation::SpinLockWord streamNameLock{0};
std::unordered_map<const void*, String>& streamNames()
{
    // Allocated once and not destroyed, so a pad finalised during process exit still finds the
    // map.
    static auto* names = new std::unordered_map<const void*, String>();
    return *names;
}

// The pad is already being torn down, so its pointer serves only as a key. Removing the entry
// keeps a later pad at the same address from inheriting the name.
void onPadFinalized(gpointer, GObject* pad)
{
    Foundation::SpinLockGuard guard(streamNameLock);
    streamNames().erase(pad);
}

struct ShortName
{
    const char* description;
    const char* shortName;
};

// Keys are compared whole and case-sensitively, and some are media types rather than descriptions.
// Two keys may share a short name.
const ShortName shortNames[] = {
    {"Audio Video Interleave (AVI)", "AVI"},
    {"Quicktime", "MP4"},
    {"Matroska", "MKV"},
    {"XVID MPEG-4", "MPEG-4 (XVID)"},
    {"DivX MPEG-4 Version 4", "DivX 4"},
    {"DivX MPEG-4 Version 5", "DivX 5"},
    {"MPEG-4 AAC", "AAC"},
    {"MPEG Audio", "AAC"},
    {"MPEG-1 Layer 3 (MP3)", "MP3"},
    {"MPEG-1 Layer 2 (MP2)", "MP2"},
    {"AC-3 (ATSC A/52)", "AC3"},
    {"DVD AC-3 (ATSC A/52)", "AC3"},
    {"E-AC-3 (ATSC A/52B)", "E-AC3"},
    {"DivX MPEG-4 Version 3", "DivX 3"},
    {"Windows Media Video 7", "WMV 7"},
    {"Windows Media Video 8", "WMV 8"},
    {"Windows Media Video 9", "WMV 9"},
    {"Windows Media Video 9 Screen", "WMV 9 Screen"},
    {"Windows Media Audio 7", "WMA 7"},
    {"Windows Media Audio 8", "WMA 8"},
    {"Windows Media Audio 9", "WMA 9"},
    {"Windows Media Speech", "WMA Speech"},
    {"Free Lossless Audio Codec (FLAC)", "FLAC"},
    {"audio/x-private-ts-lpcm", "BD LPCM"},
    {"audio/x-private1-lpcm", "DVD LPCM"},
    {"TechSmith Screen Capture 2", "TSCC 2"},
    {"video/x-apple-intermediate-codec", "Apple Intermediate"},
};

// Reads the sequence parameter sets of an avcC record into the caps.
void readSequenceParameterSets(const guint8* data, gsize size, GstCaps* caps)
{
    if (size < 8)
        return;
    // The length-size byte is byte 4 of a version-1 record; byte 2 (the constraint flags)
    // could pass for it in a scan. Other versions are scanned for it.
    gsize lengthSize = 4;
    if (data[0] != 1)
    {
        // Looks for a byte whose top six bits are all set: 0xFF passes, 0xE1 does not, since
        // masking it leaves 0xE0.
        for (lengthSize = 0; lengthSize < size && (data[lengthSize] & 0xFC) != 0xFC; ++lengthSize)
        {
        }
    }
    // The count byte must follow; this also catches a scan that ran to the end without a match.
    if (lengthSize + 1 >= size)
        return;
    // The low five bits hold the number of sets, so 0xE1 means one. In a version-1 record this is
    // byte 5 and the first set's length starts at byte 6.
    unsigned count = data[lengthSize + 1] & 0x1F;
    gsize offset = lengthSize + 2;

    GstH264NalParser* parser = gst_h264_nal_parser_new();
    GstStructure* structure = gst_caps_get_structure(caps, 0);
    for (; count > 0 && offset + 2 <= size; --count)
    {
        // Big-endian length: bytes 0x00 0x19 mean a set of 25 bytes. A set that would run past the
        // record ends the loop.
        const gsize length = (gsize(data[offset]) << 8) | data[offset + 1];
        if (offset + 2 + length > size)
            break;
        const guint8* set = data + offset + 2;
        GstH264NalUnit nalu;
        GstH264SPS sps;
        // The parser gets the offset of the length, not of the set, because it reads those two
        // bytes as the NAL length prefix.
        if (length > 0 && gst_h264_parser_identify_nalu_avc(parser, data, offset, size, 2, &nalu) == GST_H264_PARSER_OK &&
            gst_h264_parse_sps(&nalu, &sps) == GST_H264_PARSER_OK)
        {
            gst_structure_set(structure, "num-ref-frames", G_TYPE_INT, static_cast<int>(sps.num_ref_frames), nullptr);
            // Frees what a successful parse may have allocated inside the structure.
            gst_h264_sps_clear(&sps);
        }
        // Skips the one-byte NAL header, because the helper expects the profile byte first. A
        // length of 1 would leave nothing behind the header.
        const bool levelAndProfile =
            length > 1 && gst_codec_utils_h264_caps_set_level_and_profile(caps, set + 1, static_cast<guint>(length - 1));
        offset += 2 + length;
        // The first set that yields level and profile is enough; otherwise the next is tried, and
        // its reference count overwrites the earlier one.
        if (levelAndProfile)
            break;
    }
    gst_h264_nal_parser_free(parser);
}

} // namespace

String capsToString(const GstCaps* caps)
{
    return caps ? takeText(gst_caps_to_string(caps)) : String();
}

String describeCaps(const GstCaps* caps)
{
    if (!caps)
        return String();
    GstCaps* copy = nullptr;
    // ANY caps do not count as empty yet hold no structure, so the size is checked as well before
    // structure 0 is read.
    if (!gst_caps_is_empty(caps) && gst_caps_get_size(caps) > 0)
    {
        // Binary headers would fill the text with hex digits, so they become the word "buffer".
        // The caps are copied only once such a field is found, and the caller's caps stay
        // unchanged.
        for (const char* field : {"codec_data", "streamheader"})
        {
            if (!gst_structure_has_field(gst_caps_get_structure(copy ? copy : caps, 0), field))
                continue;
            if (!copy)
                copy = gst_caps_copy(caps);
            GstStructure* structure = gst_caps_get_structure(copy, 0);
            gst_structure_remove_field(structure, field);
            gst_structure_set(structure, field, G_TYPE_STRING, "buffer", nullptr);
        }
    }
    gchar* raw = gst_caps_to_string(copy ? copy : caps);
    std::string text(raw ? raw : "");
    g_free(raw);
    if (copy)
        gst_caps_unref(copy);
    static const char* const rules[][2] = {
        {"(string)", ""}, {"(int)", ""}, {"(fraction)", ""}, {"(boolean)", ""}, {"(bitmask)", ""},
        {"width", "w"}, {"height", "h"}, {"pixel-aspect-ratio", "PAR"}, {"interlace-mode", "interlace"},
        {"framerate", "fps"}, {", ", ","}};
    // The rules run in order over the whole text: "video/x-raw, width=(int)1920, height=(int)1080"
    // becomes "video/x-raw,w=1920,h=1080". The result is for reading and does not parse back into
    // the same caps.
    for (const auto& rule : rules)
        replaceAll(text, rule[0], rule[1]);
    return String(text);
}

String describePadCaps(GstPad* pad)
{
    // Negotiated caps come first; before negotiation the pad is asked what it could handle. Both
    // calls return a reference, dropped below.
    GstCaps* caps = pad ? gst_pad_get_current_caps(pad) : nullptr;
    if (!caps && pad)
        caps = gst_pad_query_caps(pad, nullptr);
    if (!caps)
        return String("no caps");
    String text = describeCaps(caps);
    gst_caps_unref(caps);
    return text;
}

String getCapsName(const GstCaps* caps)
{
    // Only the first structure gives the name; null, empty and ANY caps give an empty string.
    if (!caps || gst_caps_get_size(caps) == 0)
        return String();
    return String(gst_structure_get_name(gst_caps_get_structure(caps, 0)));
}

bool isAudioCapsName(const String& mediaType)
{
    // rfind limited to position 0 tests the prefix without searching the rest of the text.
    return mediaType.str().rfind("audio/", 0) == 0;
}

bool isAudioCaps(const GstCaps* caps)
{
    return isAudioCapsName(getCapsName(caps));
}

bool isVideoCapsName(const String& mediaType)
{
    // Comes first, so that a subtitle type is refused even if it begins with "video/".
    if (Subtitles::isSubtitleMimeType(mediaType))
        return false;
    return mediaType.str().rfind("video/", 0) == 0 || mediaType == "image/jpeg";
}

bool isVideoCaps(const GstCaps* caps)
{
    return isVideoCapsName(getCapsName(caps));
}

// Returns new caps that the caller must unref, or null for null input. Without a readable
// codec_data buffer the copy comes back unchanged.
GstCaps* h264NumRefFrames(const GstCaps* caps)
{
    if (!caps)
        return nullptr;
    GstCaps* copy = gst_caps_copy(caps);
    if (gst_caps_get_size(copy) == 0)
        return copy;
    const GValue* value = gst_structure_get_value(gst_caps_get_structure(copy, 0), "codec_data");
    if (!value || !GST_VALUE_HOLDS_BUFFER(value))
        return copy;
    // The extra reference keeps the buffer alive while the caps that contain it are being
    // modified.
    GstBuffer* buffer = gst_buffer_ref(gst_value_get_buffer(value));
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ))
    {
        readSequenceParameterSets(map.data, map.size, copy);
        gst_buffer_unmap(buffer, &map);
    }
    gst_buffer_unref(buffer);
    return copy;
}

// The caller owns the returned reference in both cases. A ghost pad without a target gives null,
// and only one level of ghost pad is resolved.
GstPad* resolveGhostPad(GstPad* pad)
{
    if (!pad)
        return nullptr;
    if (GST_IS_GHOST_PAD(pad))
        return gst_ghost_pad_get_target(GST_GHOST_PAD(pad));
    return GST_PAD(gst_object_ref(pad));
}

// Returns the name of the demuxer pad that feeds this pad. An empty result is cached too, so ask
// only once the pad is linked up to its demuxer.
String getPadStreamName(GstPad* pad)
{
    if (!pad)
        return String();
    String name;
    std::vector<GstObject*> held;
    {
        // Held from lookup to insertion, so two threads cannot both add the pad and register its
        // notification twice.
        Foundation::SpinLockGuard guard(streamNameLock);
        auto& names = streamNames();
        auto found = names.find(pad);
        if (found != names.end())
            return found->second;
        GstPad* demuxerPad = nullptr;
        walkUpstream(pad, [](GstElement* element) { return isDemuxerFactory(element); }, held, &demuxerPad);
        if (demuxerPad)
            name = takeText(gst_pad_get_name(demuxerPad));
        names.emplace(pad, name);
        g_object_weak_ref(G_OBJECT(pad), onPadFinalized, nullptr);
    }
    // Outside the lock: dropping the last reference of a pad finalises it here, and its
    // notification takes the lock.
    dropAll(held);
    return name;
}

// Returns the decoder element itself, without a reference: it stays valid only as long as the
// caller's pad keeps the chain alive.
GstElement* findDecoderFactory(GstPad* pad)
{
    std::vector<GstObject*> held;
    GstElement* decoder = walkUpstream(
        pad, [](GstElement* element) { return isDecoderFactory(gst_element_get_factory(element)); }, held, nullptr);
    dropAll(held);
    return decoder;
}

// Both results come with references that the caller must drop, and the request pad has to be given
// back to the element. Both stay null if the element has no "sink_%u" template; the internal pad
// alone can be null if nothing is linked to the new pad.
void requestSinkPad(GstElement* element, GstPad** requestPad, GstPad** internalPad)
{
    *requestPad = nullptr;
    *internalPad = nullptr;
    if (!element || !gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(element), "sink_%u"))
        return;
    *requestPad = gst_element_request_pad_simple(element, "sink_%u");
    if (*requestPad)
        *internalPad = firstInternalLink(*requestPad);
}

bool isDecoderFactory(GstElementFactory* factory)
{
    return klassOf(factory).find("decoder") != std::string::npos;
}

bool isDemuxerFactory(GstElement* element)
{
    if (!element || !GST_IS_ELEMENT(element))
        return false;
    return klassOf(gst_element_get_factory(element)).find("demuxer") != std::string::npos;
}

bool isHardwareDecoderFactory(GstElementFactory* factory)
{
    if (!isDecoderFactory(factory))
        return false;
    // A null factory never gets here, because its empty class text already failed the decoder
    // test. The name has to end in "_hw"; containing it elsewhere is not enough.
    const std::string name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
    return name.size() >= 3 && name.compare(name.size() - 3, 3, "_hw") == 0;
}

GstElement* createAc3Encoder()
{
    // Asked first: without a working VLC encoder the element would be made but refuse every format.
    GstElement* encoder = vlc_audio_encoder_is_available("vlcaudioencoder_ac3")
                              ? gst_element_factory_make("vlcaudioencoder_ac3", nullptr)
                              : nullptr;
    // The element is returned with its floating reference, and is null if neither encoder can be
    // made.
    return encoder ? encoder : gst_element_factory_make("avenc_ac3", nullptr);
}

bool isAc3EncoderAvailable()
{
    GstElement* encoder = createAc3Encoder();
    if (!encoder)
        return false;
    // Sinking turns the floating reference into a real one, so that the unref frees the trial
    // element properly.
    gst_object_unref(gst_object_ref_sink(encoder));
    return true;
}

void applyStructureAsProperties(const GstStructure* structure, GObject* object)
{
    if (!structure || !object)
        return;
    gst_structure_foreach(
        structure,
        [](GQuark field, const GValue* value, gpointer data) -> gboolean {
            auto* target = static_cast<GObject*>(data);
            const char* name = g_quark_to_string(field);
            if (!g_object_class_find_property(G_OBJECT_GET_CLASS(target), name))
            {
                OMBRIK_SLOG(Warning, "Object has no property '%s'", name);
                // Returning TRUE carries on with the remaining fields, so one unknown name does
                // not stop the others.
                return TRUE;
            }
            // A string is parsed into the property's own type, so "true" can set a boolean and a
            // nick an enum; other values are set as they are.
            if (G_VALUE_HOLDS_STRING(value))
                gst_util_set_object_arg(target, name, g_value_get_string(value));
            else
                g_object_set_property(target, name, value);
            return TRUE;
        },
        object);
}

String getCodecDescription(const GstCaps* caps)
{
    if (!caps)
        return String();
    // Needed before the description call; repeating it on later calls is harmless.
    gst_pb_utils_init();
    return takeText(gst_pb_utils_get_codec_description(caps));
}

String getShortCodecName(const String& description)
{
    // Exact matches win over the suffix rule below, so "MPEG-1 Layer 3 (MP3)" becomes "MP3".
    for (const auto& row : shortNames)
    {
        if (description == row.description)
            return String(row.shortName);
    }
    gchar* lower = g_utf8_strdown(description.c_str(), -1);
    std::string lowered(lower ? lower : "");
    g_free(lower);
    const auto endsWith = [&](const char* suffix) {
        return lowered.size() >= 6 && lowered.compare(lowered.size() - 6, 6, suffix) == 0;
    };
    // Both suffixes are six bytes long, so "VP8 video" becomes "VP8". Lower case serves only the
    // test and the result keeps its spelling; the original length is checked too, as lower-casing
    // can change the byte count.
    if ((endsWith(" video") || endsWith(" audio")) && description.length() >= 6)
        return description.substr(0, description.length() - 6);
    return description;
}

Foundation::Buffer bufferFromGstBuffer(GstBuffer* buffer)
{
    GstMapInfo map;
    // A null buffer and a failed mapping both give an empty result, which the caller cannot tell
    // from a buffer without data.
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ))
        return Foundation::Buffer();
    Foundation::Buffer result = Foundation::Buffer::fromRange(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    return result;
}

// For a ghost pad this is the element inside the bin, not the bin. The caller must drop the
// returned reference.
GstElement* owningElement(GstPad* pad)
{
    GstPad* resolved = resolveGhostPad(pad);
    if (!resolved)
        return nullptr;
    GstElement* element = gst_pad_get_parent_element(resolved);
    gst_object_unref(resolved);
    return element;
}

namespace {

// Shared with the timeout source, which may outlive a waiter that gave up.
struct MainLoopSignal
{
    Poco::Event event{Poco::Event::EVENT_MANUALRESET};
};

gboolean signalMainLoop(gpointer data)
{
    (*static_cast<std::shared_ptr<MainLoopSignal>*>(data))->event.set();
    // Removes the source after one pass, which also makes GLib call dropMainLoopSignal.
    return G_SOURCE_REMOVE;
}

void dropMainLoopSignal(gpointer data)
{
    // Deletes only the source's share; the signal itself lives until the waiter has let go as
    // well.
    delete static_cast<std::shared_ptr<MainLoopSignal>*>(data);
}

} // namespace

bool waitForMainLoopPass(long milliseconds)
{
    GMainContext* context = Foundation::ServerMainContext::get();
    // Succeeds when no other thread is running the loop or when this thread owns it. Waiting would
    // then be pointless or would block the loop itself, so it counts as passed.
    if (g_main_context_acquire(context))
    {
        g_main_context_release(context);
        return true;
    }
    auto signal = std::make_shared<MainLoopSignal>();
    // A zero timeout is due on the loop's next turn, which is the pass being waited for.
    GSource* timeout = g_timeout_source_new(0);
    g_source_set_callback(timeout, signalMainLoop, new std::shared_ptr<MainLoopSignal>(signal), dropMainLoopSignal);
    g_source_attach(timeout, context);
    // The context holds its own reference to the attached source.
    g_source_unref(timeout);
    // False means the time ran out; the source stays attached and may still fire later.
    return signal->event.tryWait(milliseconds);
}

Foundation::String currentExceptionText()
{
    try
    {
        // Rethrows the exception being handled, so this may be called only from within a catch
        // block; elsewhere it would terminate the process. Poco::Exception derives from
        // std::exception and is therefore caught first, to keep its fuller text.
        throw;
    }
    catch (const Poco::Exception& e)
    {
        return Foundation::String(e.displayText());
    }
    catch (const std::exception& e)
    {
        return Foundation::String(e.what());
    }
    catch (...)
    {
        return Foundation::String("unknown exception");
    }
}

} // namespace Ombrik::Talveen::Transcoding
