#pragma once

#include "Platform/DirectShow/Filters.h"
#include "Server/Transcoding/Plugins/CodecTable.h"

#include <gst/gst.h>

#include <memory>
#include <string>
#include <vector>

namespace DirectShowDecoder {

using DirectShow::HRESULT;
using DirectShow::MediaType;
using DirectShow::MediaTypePtr;
using DirectShow::ReferenceTime;

// "dshowdecoder", shared by every DirectShow decoder log line.
GstDebugCategory* debugCategory();

class BaseDShowState;

// The output pin of our source filter: offers one media type and delivers the compressed
// input into the decoder's input allocator's samples.
class AppOutputPin
{
public:
    // S_OK when the proposed type equals the offered one, S_FALSE otherwise.
    HRESULT CheckMediaType(const MediaType* type) const;
    // Position 0 copies the offered type (media_type_free); others VFW_S_NO_MORE_ITEMS.
    HRESULT GetMediaType(int position, MediaType** type) const;
    // One buffer of buffer_size bytes from the decoder's allocator.
    HRESULT DecideBufferSize(DirectShow::Allocator& allocator);

    void SetOutputType(const MediaType* type);
    HRESULT DeliverData(const uint8_t* data, ReferenceTime start, ReferenceTime stop, std::size_t size, bool discontinuity);
    void Flush();
    // End of stream into the decoder, which renders what it still holds.
    void DeliverEndOfStream();

    void Connect(DirectShow::Filter* decoder) { connected = decoder; }
    void Disconnect() { connected = nullptr; }
    std::size_t bufferSize() const { return buffer_size; }

private:
    MediaTypePtr output_type;
    std::size_t buffer_size = 0;
    bool segment_pending = true;
    DirectShow::Filter* connected = nullptr;
};

// Our source filter: one output pin.
class AppSrc
{
public:
    AppOutputPin* GetPin(int index) { return index == 0 ? &pin : nullptr; }
    int GetPinCount() const { return 1; }

private:
    AppOutputPin pin;
};

// Our renderer: accepts the decoder's output types that the state can convert and hands every
// decoded sample to the state at once (it never waits for a clock).
class Sink : public DirectShow::Renderer
{
public:
    explicit Sink(BaseDShowState* state) : state(state) {}

    HRESULT checkMediaType(const MediaType* type) override;
    HRESULT render(DirectShow::MediaSample& sample) override;
    const MediaType* acceptedType() const { return accepted_type.get(); }

private:
    MediaTypePtr accepted_type;
    BaseDShowState* state;
};

// The decoder graph of one input format: our source, the chosen decoder filter, our sink.
class BaseDShowState
{
public:
    BaseDShowState(GstElement* element, const CodecEntry* entry);
    virtual ~BaseDShowState();
    BaseDShowState(const BaseDShowState&) = delete;
    BaseDShowState& operator=(const BaseDShowState&) = delete;

    // (Re)builds the graph for new caps; ready tells whether it worked.
    void set_caps(GstCaps* new_caps);
    bool start_output();
    bool create_filter_graph(const MediaType* media_type);
    bool setup_filter_graph(const MediaType* media_type);
    void destroy_filter_graph();
    // End of stream: what the decoder still holds is rendered before this returns.
    void drain();

    virtual HRESULT push_input(const uint8_t* data, ReferenceTime start, ReferenceTime stop, std::size_t size,
                               bool discontinuity);
    virtual void flush();
    virtual bool set_output_format(const MediaType* media_type) = 0;
    virtual MediaType* create_media_type(const Guid& subtype, uint32_t format_code) = 0;
    virtual bool accepts_output_type(const MediaType* media_type) = 0;
    virtual void handle_output_sample(DirectShow::MediaSample& sample) = 0;
    GstElement* element() const { return owner; }
    const CodecEntry* codec_entry() const { return entry; }

    GstCaps* caps = nullptr;
    std::unique_ptr<AppSrc> source;
    std::unique_ptr<Sink> sink;
    bool ready = false;
    std::unique_ptr<DirectShow::Filter> decoder;
    bool graph_running = false;
    bool output_started = false;
    // Decode errors since the last decoded sample; the elements fail the stream past a bound.
    int decode_errors = 0;

private:
    GstElement* owner;
    const CodecEntry* entry;
};

// How many decode errors in a row end the stream with an error.
constexpr int max_decode_errors = 10;

// The decoder filter for the row: a preferred filter of the row, else the best match of the
// store by merit, skipping excluded and failed class identifiers. chosen_type receives the
// candidate it accepted.
std::unique_ptr<DirectShow::Filter> dshow_decoder_find_filter_for_codec_entry(
    const CodecEntry* entry, const std::vector<MediaType*>& candidate_types, MediaType** chosen_type,
    const std::vector<Guid>* failed_filters);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", for log lines.
std::string clsid_to_string(const Guid& clsid);

// The element metadata, the row's caps as the sink template and src_caps as the src template of a
// decoder class registered for a row.
void describe_decoder_class(GstElementClass* element_class, const char* long_name, const char* classification,
                            const CodecEntry* entry, const char* src_caps);

// Registers one element type per row of the kind with DirectShow subtypes, named by the
// prefix and the row's name, at rank 128, with the row as class data; false when a
// registration fails (later rows are not registered).
bool register_codec_rows(GstPlugin* plugin, int32_t kind, const char* prefix, GType parent, guint class_size,
                         GClassInitFunc class_init, guint instance_size, GInstanceInitFunc instance_init);

} // namespace DirectShowDecoder
