// The decoder graph of the DirectShow decoder elements: our source filter, the decoder filter
// chosen for a codec-table row, and our sink, for one input format.

#include "Server/Transcoding/Plugins/DirectShow/Decoders/DShowUtil.h"

#include <algorithm>
#include <cstring>

#define GST_CAT_DEFAULT (DirectShowDecoder::debugCategory())

namespace DirectShowDecoder {

using namespace DirectShow;

namespace {

// The output types a decoder must offer one of.
const std::vector<TypePair>& outputPairs(bool video)
{
    static const std::vector<TypePair> videoPairs = {{MEDIATYPE_Video, MEDIASUBTYPE_I420},
                                                     {MEDIATYPE_Video, MEDIASUBTYPE_YV12},
                                                     {MEDIATYPE_Video, MEDIASUBTYPE_YUY2},
                                                     {MEDIATYPE_Video, MEDIASUBTYPE_RGB32}};
    // Matches audio_info_from_media_type, which refuses any subtype but PCM.
    static const std::vector<TypePair> audioPairs = {{MEDIATYPE_Audio, MEDIASUBTYPE_PCM}};
    return video ? videoPairs : audioPairs;
}

// A null list counts as empty.
bool contains(const std::vector<Guid>* list, const Guid& clsid)
{
    return list && std::find(list->begin(), list->end(), clsid) != list->end();
}

bool excluded(const CodecEntry* entry, const Guid& clsid)
{
    // Compares the identifiers themselves, not their addresses. A null list excludes nothing.
    for (const Guid* const* item = entry->excluded_filters; item && *item; ++item)
    {
        if (**item == clsid)
            return true;
    }
    return false;
}

// The first candidate the filter's input accepts, or null.
MediaType* firstAccepted(Filter& filter, const std::vector<MediaType*>& candidates)
{
    if (!filter.hasInputPin())
        return nullptr;
    for (MediaType* candidate : candidates)
    {
        // S_FALSE is a success code but means refusal, so only S_OK counts. Candidates stand in
        // the row's order of preference, and the one returned still belongs to the caller.
        if (filter.queryAccept(*candidate) == S_OK)
            return candidate;
    }
    return nullptr;
}

// An error message reports failure of the element, a warning lets playback go on. The message
// keeps its own copy of the GError, and posting takes over the message.
void postError(BaseDShowState* state, bool error, GQuark domain, gint code, const std::string& text)
{
    GST_WARNING_OBJECT(state->element(), "%s: %s", error ? "error" : "warning", text.c_str());
    GError* failure = g_error_new_literal(domain, code, text.c_str());
    GstMessage* message = error ? gst_message_new_error(GST_OBJECT(state->element()), failure, nullptr)
                                : gst_message_new_warning(GST_OBJECT(state->element()), failure, nullptr);
    g_error_free(failure);
    gst_element_post_message(state->element(), message);
}

std::string hex(HRESULT result)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(result));
    return text;
}

} // namespace

// Made on the first call, once even with several threads, so logging depends on no set-up order.
GstDebugCategory* debugCategory()
{
    static GstDebugCategory* category = [] {
        GstDebugCategory* made = nullptr;
        GST_DEBUG_CATEGORY_INIT(made, "dshowdecoder", 0, "DirectShow Audio/Video Decoder");
        return made;
    }();
    return category;
}

std::string clsid_to_string(const Guid& clsid)
{
    return clsid.toString();
}

// The pin has exactly one type, the one given to SetOutputType; anything else gets S_FALSE.
HRESULT AppOutputPin::CheckMediaType(const MediaType* type) const
{
    return media_type_equal(type, output_type.get()) ? S_OK : S_FALSE;
}

// Position 0 is the only one. The caller gets a copy and must free it.
HRESULT AppOutputPin::GetMediaType(int position, MediaType** type) const
{
    if (position != 0)
        return VFW_S_NO_MORE_ITEMS;
    *type = media_type_copy(output_type.get());
    return S_OK;
}

// Asks for a single buffer of the size in the output type, then commits, as an allocator hands out
// samples only once committed.
HRESULT AppOutputPin::DecideBufferSize(Allocator& allocator)
{
    allocator.setProperties(1, buffer_size);
    allocator.commit();
    return S_OK;
}

// Keeps a copy, because set_caps frees its candidate types when it is done. The type's sample size
// becomes the first buffer size.
void AppOutputPin::SetOutputType(const MediaType* type)
{
    output_type.reset(media_type_copy(type));
    buffer_size = type ? type->lSampleSize : 0;
}

// Copies one input into a sample from the decoder's own allocator and hands it over. Decoded data
// does not come back here but through Sink::render.
HRESULT AppOutputPin::DeliverData(const uint8_t* data, ReferenceTime start, ReferenceTime stop, std::size_t size,
                                  bool discontinuity)
{
    if (!connected)
        return VFW_E_NOT_CONNECTED;
    // After a flush the decoder needs a new segment before its next data. It starts at 0, so
    // sample times are passed on unshifted.
    if (segment_pending)
    {
        connected->newSegment(0, -1, 1.0);
        segment_pending = false;
    }
    Allocator& allocator = connected->inputAllocator();
    std::unique_ptr<MediaSample> sample;
    // Without a sample the input is dropped, and S_OK keeps it out of the count of decode errors.
    if (allocator.getBuffer(&sample) != S_OK || !sample)
        return S_OK;
    // The sample has to be returned before the allocator is decommitted and resized. The new size
    // adds half as a reserve: an input of 10000 bytes gives buffers of 15000, so a slightly larger
    // next one needs no further change.
    if (sample->size() < size)
    {
        sample.reset();
        int count = 0;
        std::size_t current = 0;
        allocator.properties(&count, &current);
        HRESULT result = allocator.decommit();
        if (result == S_OK)
            result = allocator.setProperties(count, size * 3 / 2);
        if (result == S_OK)
            result = allocator.commit();
        if (result == S_OK)
            result = allocator.getBuffer(&sample);
        if (result != S_OK)
            return result;
        buffer_size = size * 3 / 2;
    }
    if (sample->pointer())
    {
        // An empty input may come with a null pointer, which must not reach memcpy.
        if (size)
            std::memcpy(sample->pointer(), data, size);
        sample->setActualDataLength(size);
    }
    sample->setDiscontinuity(discontinuity);
    // Marked on each input, as the caller passes no key-frame information.
    sample->setSyncPoint(true);
    sample->setPreroll(false);
    // With -1 the sample keeps no time at all. A known start may still come with an unknown stop
    // of -1.
    if (start != -1)
        sample->setTime(start, stop);
    return connected->receive(*sample);
}

// Begin and end are sent as a pair, which makes the decoder drop what it holds and take data
// again. The new segment is noted even while unconnected.
void AppOutputPin::Flush()
{
    if (connected)
    {
        connected->beginFlush();
        connected->endFlush();
    }
    segment_pending = true;
}

void AppOutputPin::DeliverEndOfStream()
{
    if (connected)
        connected->endOfStream();
}

// Does more than check: a newly accepted type is stored as the current one. Once output has
// started, the element's format follows at once, which is how a change in mid-stream reaches it.
HRESULT Sink::checkMediaType(const MediaType* type)
{
    if (!type)
        return S_FALSE;
    // Asking again about the current type must not set the output format anew.
    if (media_type_equal(type, accepted_type.get()))
        return S_OK;
    if (!state->accepts_output_type(type))
        return S_FALSE;
    // Stored before start_output, which reads the accepted type back from the sink.
    accepted_type.reset(media_type_copy(type));
    if (state->output_started)
        state->start_output();
    return S_OK;
}

HRESULT Sink::render(MediaSample& sample)
{
    // Any decoded sample ends a run of failures, so decode_errors counts only inputs that failed
    // since the last output.
    state->decode_errors = 0;
    state->handle_output_sample(sample);
    return S_OK;
}

BaseDShowState::BaseDShowState(GstElement* element, const CodecEntry* entry) : owner(element), entry(entry) {}

BaseDShowState::~BaseDShowState()
{
    gst_caps_replace(&caps, nullptr);
    destroy_filter_graph();
}

// Tries filters until one connects and runs for the caps; ready tells the outcome. Equal caps keep
// the present graph, and other caps drop it first, also when no new one can be built.
void BaseDShowState::set_caps(GstCaps* new_caps)
{
    if (caps && new_caps && gst_caps_is_equal(caps, new_caps))
        return;
    ready = false;
    gst_caps_replace(&caps, new_caps);
    destroy_filter_graph();
    if (!entry->dshow_subtypes[0].subtype)
        return;

    std::vector<MediaType*> candidates;
    for (const CodecDShowSubtype& pair : entry->dshow_subtypes)
    {
        if (!pair.subtype)
            break;
        const uint32_t format_code = pair.format_fourcc ? pair.format_fourcc : pair.subtype->data1;
        // Subtypes for which the caps give no usable format are left out. The order of the row is
        // kept.
        if (MediaType* type = create_media_type(*pair.subtype, format_code))
            candidates.push_back(type);
    }
    if (candidates.empty())
        return;

    // Filters that were found but would not connect. The search passes over them, so each round
    // tries another one. The limit below is tested before adding, so at most 21 filters are tried.
    std::vector<Guid> failed;
    while (!decoder)
    {
        MediaType* chosen = nullptr;
        decoder = dshow_decoder_find_filter_for_codec_entry(entry, candidates, &chosen, &failed);
        if (!decoder || !create_filter_graph(chosen))
            break;
        if (setup_filter_graph(chosen))
        {
            ready = true;
            break;
        }
        // Read before the graph is destroyed, which also resets decoder and thereby lets the loop
        // go on.
        const Guid clsid = decoder->classId();
        destroy_filter_graph();
        if (failed.size() >= 20)
            break;
        failed.push_back(clsid);
    }
    // Only now may the candidates go, as chosen pointed at one of them. The pin and the sink hold
    // copies.
    for (MediaType* type : candidates)
        media_type_free(type);
}

// The flag is set first and stays set, so that types the sink accepts later are passed on as well.
bool BaseDShowState::start_output()
{
    output_started = true;
    if (!sink)
        return false;
    return set_output_format(sink->acceptedType());
}

bool BaseDShowState::create_filter_graph(const MediaType*)
{
    // The graph manager and the filter additions of DirectShow have no counterpart here:
    // the graph is the three filters this state holds.
    source = std::make_unique<AppSrc>();
    sink = std::make_unique<Sink>(this);
    return true;
}

// The order matters: the input type settles what the decoder can put out, so the input is
// connected before the output, and the graph runs last. A refused connection is only a warning,
// because set_caps goes on to the next filter.
bool BaseDShowState::setup_filter_graph(const MediaType* media_type)
{
    AppOutputPin* pin = source ? source->GetPin(0) : nullptr;
    auto fail = [this](bool error, const std::string& text) {
        postError(this, error, GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION, text);
        return false;
    };
    if (!pin)
        return fail(true, "Can't get output pin from our directshow AppSrc filter");
    pin->SetOutputType(media_type);
    if (!decoder->hasInputPin())
        return fail(true, "Can't get input pin from decoder filter");
    // The direct connection offers the pin's one type.
    MediaType* offered = nullptr;
    pin->GetMediaType(0, &offered);
    HRESULT result = decoder->connectInput(*offered);
    media_type_free(offered);
    if (result != S_OK)
        return fail(false, "Can't connect AppSrc with decoder (error=" + hex(result) + ")");
    // The buffer is sized on the decoder's allocator, with the sample size that SetOutputType took
    // from the media type.
    pin->DecideBufferSize(decoder->inputAllocator());
    pin->Connect(decoder.get());
    if (!decoder->hasOutputPin())
        return fail(true, "Can't get output pin from our decoder filter");
    if (!sink)
        return fail(true, "Can't get input pin from our directshow sink filter");
    // The decoder's proposals are judged by Sink::checkMediaType, which remembers the type it
    // accepts.
    result = decoder->connectOutput(*sink);
    if (result != S_OK)
        return fail(false, "Can't connect decoder with sink (error=" + hex(result) + ")");
    result = decoder->run();
    if (result != S_OK)
        return fail(true, "Can't run the directshow graph (error=" + hex(result) + ")");
    // Set only after a successful run, so that destroy_filter_graph does not stop a decoder that
    // never started.
    graph_running = true;
    return true;
}

// Copes with a graph that is only partly built. The decoder is stopped before its connections are
// cut, and the sink goes last because the decoder's output is connected to it. A failed stop is
// reported but does not hold up the rest.
void BaseDShowState::destroy_filter_graph()
{
    if (decoder && graph_running)
    {
        const HRESULT result = decoder->stop();
        if (result != S_OK)
            postError(this, false, GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION,
                      "Couldn't stop media filter (error=" + hex(result) + ")");
    }
    graph_running = false;
    if (source)
    {
        source->GetPin(0)->Disconnect();
        source.reset();
    }
    if (decoder)
    {
        decoder->disconnect();
        decoder.reset();
    }
    sink.reset();
}

void BaseDShowState::drain()
{
    // What the decoder still holds comes out through the sink. Without a ready graph there is
    // nothing to send.
    if (ready && source)
        source->GetPin(0)->DeliverEndOfStream();
}

HRESULT BaseDShowState::push_input(const uint8_t* data, ReferenceTime start, ReferenceTime stop, std::size_t size,
                                   bool discontinuity)
{
    if (!source)
        return VFW_E_NOT_CONNECTED;
    const HRESULT result = source->GetPin(0)->DeliverData(data, start, stop, size, discontinuity);
    // Only negative results are failures; S_FALSE and other success codes do not count.
    // Sink::render sets the count back to 0.
    if (result < 0)
        ++decode_errors;
    return result;
}

void BaseDShowState::flush()
{
    if (source)
        source->GetPin(0)->Flush();
    // Failures before a flush say nothing about the data that follows it.
    decode_errors = 0;
}

// Goes through the row's preferred filters first and the registered filters after that. The first
// one that accepts a candidate type wins. The caller owns the filter, while chosen_type points
// into candidate_types and is null when nothing was found.
std::unique_ptr<Filter> dshow_decoder_find_filter_for_codec_entry(const CodecEntry* entry,
                                                                  const std::vector<MediaType*>& candidate_types,
                                                                  MediaType** chosen_type,
                                                                  const std::vector<Guid>* failed_filters)
{
    *chosen_type = nullptr;
    FilterStore* store = FilterStore::installed();
    if (!store || !entry->dshow_subtypes[0].subtype)
        return nullptr;
    const bool video = entry->kind == CODEC_KIND_VIDEO;
    const Guid major = video ? MEDIATYPE_Video : MEDIATYPE_Audio;
    std::vector<TypePair> inputs;
    for (const CodecDShowSubtype& pair : entry->dshow_subtypes)
    {
        if (!pair.subtype)
            break;
        inputs.push_back({major, *pair.subtype});
    }

    std::unique_ptr<Filter> filter;
    for (const CodecFilter* preferred = entry->preferred_filters; preferred && preferred->clsid && !filter; ++preferred)
    {
        if (contains(failed_filters, *preferred->clsid))
            continue;
        std::unique_ptr<Filter> made;
        if (preferred->dmo_category)
            made = store->createMediaObject(*preferred->clsid, *preferred->dmo_category);
        // Reached without a category, and also when the media object could not be made: the CLSID
        // is then tried as an ordinary filter.
        if (!made)
            made = store->create(*preferred->clsid);
        if (!made)
            continue;
        *chosen_type = firstAccepted(*made, candidate_types);
        if (*chosen_type)
        {
            filter = std::move(made);
            break;
        }
        GST_WARNING("Preferred filter %s refused all media types.", clsid_to_string(*preferred->clsid).c_str());
    }

    if (!filter)
    {
        std::vector<std::unique_ptr<FilterMoniker>> monikers;
        // The least merit asked for is one above MERIT_UNLIKELY, which keeps filters of that merit
        // or lower out of the automatic choice.
        if (!store->findMatching(MERIT_UNLIKELY + 1, inputs, outputPairs(video), &monikers))
            return nullptr;
        for (std::unique_ptr<FilterMoniker>& moniker : monikers)
        {
            Guid clsid = GUID_NULL;
            // A filter whose class id cannot be read is handled as GUID_NULL instead of being
            // dropped here.
            if (!moniker->readClassId(&clsid))
                clsid = GUID_NULL;
            // Tested before bind, so a ruled-out filter is not even loaded. The excluded list
            // applies to this search alone and not to the preferred filters above.
            if (excluded(entry, clsid) || contains(failed_filters, clsid))
                continue;
            std::unique_ptr<Filter> made = moniker->bind();
            if (!made)
                continue;
            *chosen_type = firstAccepted(*made, candidate_types);
            if (*chosen_type)
            {
                filter = std::move(made);
                break;
            }
            if (!(made->classId() == GUID_NULL))
                GST_WARNING("Filter %s refused all media types.", clsid_to_string(made->classId()).c_str());
        }
    }
    if (filter)
        GST_INFO("Loaded DirectShow filter %s", clsid_to_string(filter->classId()).c_str());
    return filter;
}

// Called from class_init, since metadata and pad templates belong to the class. The sink caps come
// from the row, the source caps from the family.
void describe_decoder_class(GstElementClass* element_class, const char* long_name, const char* classification,
                            const CodecEntry* entry, const char* src_caps)
{
    gst_element_class_set_metadata(element_class, long_name, classification, long_name, "Ombrik");
    GstCaps* sinkCaps = gst_caps_from_string(entry->caps);
    gst_element_class_add_pad_template(element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, sinkCaps));
    // The template holds its own reference to the caps, so this one has to be given back.
    gst_caps_unref(sinkCaps);
    GstCaps* srcCaps = gst_caps_from_string(src_caps);
    gst_element_class_add_pad_template(element_class, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, srcCaps));
    gst_caps_unref(srcCaps);
    GST_TRACE("Registering class %s with sink caps: %s", G_OBJECT_CLASS_NAME(element_class), entry->caps);
}

// Makes one GObject type for each row of the kind that has a DirectShow subtype. The first element
// that cannot be registered ends the walk with false; types made before it remain.
bool register_codec_rows(GstPlugin* plugin, int32_t kind, const char* prefix, GType parent, guint class_size,
                         GClassInitFunc class_init, guint instance_size, GInstanceInitFunc instance_init)
{
    for (const CodecEntry* entry = codec_table_get(); entry->kind != CODEC_KIND_END; ++entry)
    {
        if (entry->kind != kind)
            continue;
        char name[80];
        // Names longer than 79 characters would be cut: with the 14 of "dshowaudiodec_" a row name
        // has room for 65.
        g_snprintf(name, sizeof name, "%s%s", prefix, entry->name);
        // A type name can be registered only once per process, so a name already taken is passed
        // over and not treated as a failure.
        if (g_type_from_name(name) || !entry->dshow_subtypes[0].subtype)
            continue;
        // The row travels as class data and reaches class_init as its second argument. The table
        // is constant, so the pointer stays good as long as the class.
        const GTypeInfo info = {static_cast<guint16>(class_size), nullptr, nullptr, class_init, nullptr, entry,
                                static_cast<guint16>(instance_size), 0, instance_init, nullptr};
        const GType type = g_type_register_static(parent, name, &info, GTypeFlags(0));
        // Secondary rank puts these elements behind decoders of primary rank when GStreamer
        // chooses by itself.
        if (!gst_element_register(plugin, name, GST_RANK_SECONDARY, type))
            return false;
        GST_DEBUG("Registered %s", name);
    }
    return true;
}

} // namespace DirectShowDecoder
