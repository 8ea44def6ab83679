// "assrenderer": feeds ASS events to libass, renders them for each video frame and blends the
// images into the frame. Every libass call happens under the libass mutex, which is taken
// inside the object lock, never the other way round.

#include "Server/Transcoding/Plugins/Subtitles/ASSSubRenderer.h"

#include "Server/Transcoding/Plugins/Subtitles/ASSBlend.h"
#include "Server/Transcoding/Plugins/Subtitles/BaseSubRenderer.h"
#include "Server/Transcoding/Plugins/Subtitles/Fonts/FontProvider.h"

#include <ass/ass.h>
#include <gst/tag/tag.h>
#include <gst/video/video.h>

#include <set>
#include <string>

using Ombrik::Talveen::Transcoding::ASS::FontProvider;

// Implements the subtitle element as a set of hooks on BaseSubRenderer. Starting creates the
// libass library and renderer; video caps choose the blend function and set the frame size;
// subtitle caps create the track and feed it the script header. Subtitle buffers then add events
// to the track, and each video buffer is rendered at its start time and drawn on. Fonts attached
// to the stream arrive through tag events on either input. The order matters: events that come
// before a track exists are dropped, and nothing is drawn until both caps are known.
GST_DEBUG_CATEGORY_STATIC(ass_sub_renderer_debug);
// Messages from libass have a category of their own, so their threshold can be set apart from the
// element's.
GST_DEBUG_CATEGORY_STATIC(ass_sub_renderer_lib_debug);
#define GST_CAT_DEFAULT ass_sub_renderer_debug

namespace {

// What hostile scripts may cost: libass's glyph and bitmap caches, the size of one event line
// and of the script header, and the events the track keeps at once.
constexpr int kGlyphCacheLimit = 1000;
// Passed to libass as megabytes, unlike the glyph limit, which is a number of glyphs.
constexpr int kBitmapCacheMegabytes = 64;
// A buffer of exactly this size is still accepted. The limit also keeps the later cast of the size
// to int from overflowing.
constexpr gsize kMaxEventBytes = 1024 * 1024;
// A larger header is ignored as a whole, but the track is still made and takes events.
constexpr gsize kMaxHeaderBytes = 4 * 1024 * 1024;
// Checked before an event is added, so reaching this number triggers the pruning, not passing it.
constexpr int kMaxTrackEvents = 4096;

} // namespace

// GObject reserves property id 0, so the real ids start at 1.
enum { PROP_0, PROP_EMBEDDED_FONTS, PROP_SCALE_ADJUSTMENT };

// The parent has to stay the first member for the GObject casts to work. GObject allocates the
// instance zeroed and runs no C++ constructors, so pointers start out null and a member with a
// constructor can only be held by pointer.
struct ASSSubRenderer {
    BaseSubRenderer parent;
    // Guarded by the object lock, not by assMutex.
    gboolean embeddedFonts;
    // Null until video caps with a supported format have been accepted; rendering skips drawing
    // while it is null.
    AssRendererBlitFunction blit;
    // Guards the fields from blit to the end of the struct once the instance is set up. It is not
    // recursive, so code called by libass, such as the message callback, must not take it.
    GMutex assMutex;
    ASS_Library* library;
    ASS_Renderer* renderer;
    ASS_Track* track;
    // Belongs to the current renderer: a new renderer starts without fonts, so starting and
    // stopping both reset it.
    gboolean fontsConfigured;
    // File names of the attachments already handled, including those refused as not being fonts.
    // It lives as long as the library's fonts and is cleared along with them.
    std::set<std::string>* registeredFonts;
    gfloat scaleAdjustment;
    // Time of the latest rendered frame in milliseconds, which pruning uses to tell which events
    // are over.
    long long lastRenderMs;
};

struct ASSSubRendererClass {
    BaseSubRendererClass parent_class;
};

#define ASS_SUB_RENDERER_TYPE (ass_sub_renderer_get_type())
#define ASS_SUB_RENDERER(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), ASS_SUB_RENDERER_TYPE, ASSSubRenderer))

GType ass_sub_renderer_get_type(void);
// Also defines ass_sub_renderer_parent_class, through which change_state and finalize chain up.
G_DEFINE_TYPE(ASSSubRenderer, ass_sub_renderer, BASE_SUB_RENDERER_TYPE)

#define ASS_SUB_RENDERER_VIDEO_CAPS \
    "video/x-raw, format = (string) { I420, YV12, RGB, BGR, xRGB, xBGR, RGBx, BGRx }, " \
    "width = (int) [ 1, max ], height = (int) [ 1, max ], framerate = (fraction) [ 0, max ]"

static GstStaticPadTemplate ass_sub_renderer_video_sink_template =
    GST_STATIC_PAD_TEMPLATE("video_sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(ASS_SUB_RENDERER_VIDEO_CAPS));
// The same caps as the video input, since frames are drawn on in place and keep their format and
// size.
static GstStaticPadTemplate ass_sub_renderer_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(ASS_SUB_RENDERER_VIDEO_CAPS));
static GstStaticPadTemplate ass_sub_renderer_subtitle_sink_template =
    GST_STATIC_PAD_TEMPLATE("subtitle_sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-ass;application/x-ssa"));

// Maps libass levels 0 to 7 onto GStreamer's, so 2 becomes a warning and 6 a log message. Levels
// above 7 are dropped and negative ones count as 0, which keeps the table index in range.
static void _libass_message_cb(int level, const char* format, va_list args, void* data)
{
    if (level > 7)
        return;
    static const GstDebugLevel levels[] = {GST_LEVEL_ERROR, GST_LEVEL_ERROR, GST_LEVEL_WARNING, GST_LEVEL_WARNING,
                                           GST_LEVEL_INFO,  GST_LEVEL_DEBUG, GST_LEVEL_LOG,     GST_LEVEL_TRACE};
    const GstDebugLevel gstLevel = levels[level < 0 ? 0 : level];
    // Tested before the text is formatted, because libass is talkative and most setups discard its
    // detailed messages.
    if (gstLevel > gst_debug_category_get_threshold(ass_sub_renderer_lib_debug))
        return;
    gchar* message = g_strdup_vprintf(format, args);
    GST_CAT_LEVEL_LOG(ass_sub_renderer_lib_debug, gstLevel, data, "%s", message);
    g_free(message);
}

// Leaves the renderer null on failure instead of reporting it, as the hook returns nothing;
// change_state looks at the pointer afterwards. The message callback is installed before the
// renderer is made so that messages from that step are logged too.
static void ass_sub_renderer_init_sub_renderer(BaseSubRenderer* base)
{
    ASSSubRenderer* self = ASS_SUB_RENDERER(base);
    g_mutex_lock(&self->assMutex);
    self->library = ass_library_init();
    if (self->library) {
        ass_set_message_cb(self->library, _libass_message_cb, self);
        // Lets libass take in fonts embedded in the script itself; the embedded-fonts property
        // governs only attachments from tags.
        ass_set_extract_fonts(self->library, 1);
        self->renderer = ass_renderer_init(self->library);
    }
    if (self->renderer)
        ass_set_cache_limits(self->renderer, kGlyphCacheLimit, kBitmapCacheMegabytes);
    else
        GST_WARNING_OBJECT(self, "cannot create renderer instance");
    self->track = nullptr;
    self->fontsConfigured = FALSE;
    self->lastRenderMs = 0;
    g_mutex_unlock(&self->assMutex);
}

// Frees the track, then the renderer, then the library they were both made from. Each pointer is
// tested and then cleared, so a second call, as from finalize after a normal stop, does nothing
// harmful.
static void ass_sub_renderer_stop_renderer(BaseSubRenderer* base)
{
    ASSSubRenderer* self = ASS_SUB_RENDERER(base);
    g_mutex_lock(&self->assMutex);
    if (self->track)
        ass_free_track(self->track);
    if (self->renderer)
        ass_renderer_done(self->renderer);
    if (self->library)
        ass_library_done(self->library);
    self->track = nullptr;
    self->renderer = nullptr;
    self->library = nullptr;
    self->fontsConfigured = FALSE;
    // The registered fonts went with the library. Names left here would keep them from being added
    // to the next one.
    self->registeredFonts->clear();
    g_mutex_unlock(&self->assMutex);
}

static GstStateChangeReturn ass_sub_renderer_change_state(GstElement* element, GstStateChange transition)
{
    // The parent goes first, since the renderer is looked for only after its change to READY has
    // run.
    const GstStateChangeReturn result = GST_ELEMENT_CLASS(ass_sub_renderer_parent_class)->change_state(element, transition);
    if (transition != GST_STATE_CHANGE_NULL_TO_READY || result == GST_STATE_CHANGE_FAILURE)
        return result;
    // A renderer that libass cannot make fails the change to READY in order.
    ASSSubRenderer* self = ASS_SUB_RENDERER(element);
    g_mutex_lock(&self->assMutex);
    const bool ready = self->renderer != nullptr;
    g_mutex_unlock(&self->assMutex);
    if (ready)
        return result;
    // Raised after the mutex is released, because posting a message takes the object lock, which
    // must not be taken inside assMutex.
    GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("Couldn't initialize the subtitle renderer"), ("cannot create renderer instance"));
    // Undoes what the parent set up for READY, since the element stays in NULL after the failure.
    GST_ELEMENT_CLASS(ass_sub_renderer_parent_class)->change_state(element, GST_STATE_CHANGE_READY_TO_NULL);
    return GST_STATE_CHANGE_FAILURE;
}

// Refuses caps without a blend function before anything is changed, so the previous function and
// frame size stay in force.
static gboolean ass_sub_renderer_set_video_caps(BaseSubRenderer* base, GstCaps*, const GstVideoInfo* info)
{
    ASSSubRenderer* self = ASS_SUB_RENDERER(base);
    AssRendererBlitFunction blit = ass_renderer_blit(GST_VIDEO_INFO_FORMAT(info));
    if (!blit) {
        GST_ERROR_OBJECT(self, "Unsupported video format %i\n", GST_VIDEO_INFO_FORMAT(info));
        return FALSE;
    }
    g_mutex_lock(&self->assMutex);
    self->blit = blit;
    if (self->renderer) {
        const int width = GST_VIDEO_INFO_WIDTH(info), height = GST_VIDEO_INFO_HEIGHT(info);
        ass_set_frame_size(self->renderer, width, height);
        ass_set_storage_size(self->renderer, width, height);
        // A missing or invalid pixel aspect ratio counts as square pixels. A ratio of 16/15 gives
        // about 1.067.
        const double par = info->par_n > 0 && info->par_d > 0 ? static_cast<double>(info->par_n) / info->par_d : 1.0;
        ass_set_pixel_aspect(self->renderer, par);
        // Applied here as well as in the property setter, because the property may have been set
        // while there was no renderer.
        ass_set_font_scale(self->renderer, self->scaleAdjustment);
        ass_set_hinting(self->renderer, ASS_HINTING_LIGHT);
        ass_set_margins(self->renderer, 0, 0, 0, 0);
        ass_set_use_margins(self->renderer, 0);
    }
    g_mutex_unlock(&self->assMutex);
    return TRUE;
}

// Succeeds even without a usable header or library. The track is made once and kept, so new caps
// feed their header into the same track and leave its events in place.
static gboolean ass_sub_renderer_set_subtitle_caps(BaseSubRenderer* base, GstCaps* caps)
{
    ASSSubRenderer* self = ASS_SUB_RENDERER(base);
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    const GValue* value = gst_structure_get_value(structure, "codec_data");
    // Caps can carry codec_data of some other type; anything that is not a buffer is treated as
    // absent.
    GstBuffer* codecData = value && G_VALUE_HOLDS(value, GST_TYPE_BUFFER) ? gst_value_get_buffer(value) : nullptr;
    g_mutex_lock(&self->assMutex);
    if (!self->track && self->library)
        self->track = ass_new_track(self->library);
    if (codecData && self->track) {
        GstMapInfo map;
        if (gst_buffer_get_size(codecData) > kMaxHeaderBytes)
            GST_WARNING_OBJECT(self, "Script header of %" G_GSIZE_FORMAT " bytes ignored", gst_buffer_get_size(codecData));
        else if (gst_buffer_map(codecData, &map, GST_MAP_READ)) {
            ass_process_codec_private(self->track, reinterpret_cast<char*>(map.data), static_cast<int>(map.size));
            gst_buffer_unmap(codecData, &map);
        }
    }
    g_mutex_unlock(&self->assMutex);
    return TRUE;
}

// Drops events that ended before the last rendered frame once the track holds too many:
// a stream of many short events keeps a bounded track.
static void ass_sub_renderer_prune_track(ASSSubRenderer* self)
{
    ASS_Track* track = self->track;
    if (track->n_events < kMaxTrackEvents)
        return;
    // Compacts the array in place: i reads each event and kept is the next slot to fill. With
    // events 0 and 1 over and 2 still running, event 2 moves to slot 0.
    int kept = 0;
    for (int i = 0; i < track->n_events; ++i) {
        ASS_Event& event = track->events[i];
        // An event that ends exactly at the last rendered time is kept.
        if (event.Start + event.Duration < self->lastRenderMs) {
            ass_free_event(track, i);
            continue;
        }
        if (kept != i)
            track->events[kept] = event;
        ++kept;
    }
    // The slots past this count still hold copies of pointers that moved down, so lowering it
    // keeps them from being used or freed twice.
    track->n_events = kept;
    // Reached when too few events were over. The first half of the array goes, which is the oldest
    // by arrival, not by start time: 4096 events leave 2048, and 4097 leave 2049.
    if (kept >= kMaxTrackEvents) {
        GST_WARNING_OBJECT(self, "Subtitle track holds %d events at once; dropping the oldest", kept);
        for (int i = 0; i < kept / 2; ++i)
            ass_free_event(track, i);
        for (int i = kept / 2; i < kept; ++i)
            track->events[i - kept / 2] = track->events[i];
        track->n_events = kept - kept / 2;
    }
}

// Adds one event, with its times given beside the text. Both are cut to whole milliseconds, so a
// start of 1500900000 ns becomes 1500. The end must not lie before the start, as the unsigned
// difference would wrap.
static void ass_sub_renderer_process_subtitle_buffer(BaseSubRenderer* base, GstBuffer* buffer, GstClockTime start,
                                                     GstClockTime end)
{
    ASSSubRenderer* self = ASS_SUB_RENDERER(base);
    const long long startMs = static_cast<long long>(start / GST_MSECOND);
    const long long durationMs = static_cast<long long>((end - start) / GST_MSECOND);
    GST_DEBUG_OBJECT(self, "Processing subtitles with running time %" GST_TIME_FORMAT " and duration %" GST_TIME_FORMAT,
                     GST_TIME_ARGS(start), GST_TIME_ARGS(end - start));
    if (gst_buffer_get_size(buffer) > kMaxEventBytes) {
        GST_WARNING_OBJECT(self, "Subtitle event of %" G_GSIZE_FORMAT " bytes skipped", gst_buffer_get_size(buffer));
        return;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return;
    g_mutex_lock(&self->assMutex);
    if (self->track) {
        // Pruning comes before the new event is added, so that event cannot be among those
        // dropped.
        ass_sub_renderer_prune_track(self);
        ass_process_chunk(self->track, reinterpret_cast<char*>(map.data), static_cast<int>(map.size), startMs, durationMs);
    }
    g_mutex_unlock(&self->assMutex);
    gst_buffer_unmap(buffer, &map);
}

// Takes over the buffer and returns the one to pass on, which may be a different one. A frame
// without visible subtitles comes back untouched, and so does one that cannot be mapped.
static GstBuffer* ass_sub_renderer_render_subtitles(BaseSubRenderer* base, GstBuffer* buffer, GstClockTime start, GstClockTime)
{
    ASSSubRenderer* self = ASS_SUB_RENDERER(base);
    const long long now = static_cast<long long>(start / GST_MSECOND);
    g_mutex_lock(&self->assMutex);
    // Done once per renderer, at the first frame and not at start, so attachments that arrived
    // before it are already in the library. It has to precede ass_render_frame.
    if (!self->fontsConfigured && self->renderer) {
        FontProvider::configure(self->renderer);
        self->fontsConfigured = TRUE;
    }
    ASS_Image* images = nullptr;
    if (self->renderer && self->track) {
        self->lastRenderMs = now;
        images = ass_render_frame(self->renderer, self->track, now, nullptr);
    }
    // The images belong to the renderer until its next render: they are blended before the
    // libass mutex is given up.
    if (images && self->blit) {
        // Copies the buffer if others hold it too, so their picture stays unchanged. It is called
        // only when there is something to draw, which spares the copy on other frames.
        buffer = gst_buffer_make_writable(buffer);
        GstVideoFrame frame;
        if (gst_video_frame_map(&frame, &base->videoInfo, buffer, GST_MAP_WRITE)) {
            self->blit(images, &frame);
            gst_video_frame_unmap(&frame);
        } else {
            GST_WARNING_OBJECT(self, "Couldn't map the video frame for writing");
        }
    }
    g_mutex_unlock(&self->assMutex);
    return buffer;
}

// Removes the events but keeps the track and its styles, so events can follow without the header
// being sent again.
static void ass_sub_renderer_flush_subtitles(BaseSubRenderer* base)
{
    ASSSubRenderer* self = ASS_SUB_RENDERER(base);
    g_mutex_lock(&self->assMutex);
    if (self->track)
        ass_flush_events(self->track);
    g_mutex_unlock(&self->assMutex);
}

// Compares the last four characters without regard to case, so FONT.TTF matches. A null name has
// length 0 and gives false.
static bool ass_sub_renderer_is_font_name(const char* name)
{
    const gsize length = name ? strlen(name) : 0;
    return length >= 4 && (!g_ascii_strcasecmp(name + length - 4, ".ttf") || !g_ascii_strcasecmp(name + length - 4, ".otf"));
}

// Adds attached fonts to the library. The tag list still belongs to the event and is not released
// here.
static void gst_ass_render_handle_tags(ASSSubRenderer* self, GstEvent* event)
{
    GstTagList* tags = nullptr;
    gst_event_parse_tag(event, &tags);
    const guint count = tags ? gst_tag_list_get_tag_size(tags, GST_TAG_ATTACHMENT) : 0;
    // Copied out under the object lock, which is released before assMutex is taken for each font.
    GST_OBJECT_LOCK(self);
    const gboolean embeddedFonts = self->embeddedFonts;
    GST_OBJECT_UNLOCK(self);
    if (count == 0 || !embeddedFonts)
        return;
    GST_DEBUG_OBJECT(self, "TAG event has attachments");
    for (guint i = 0; i < count; ++i) {
        GstSample* sample = nullptr;
        if (!gst_tag_list_get_sample_index(tags, GST_TAG_ATTACHMENT, i, &sample))
            continue;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        const GstCaps* caps = gst_sample_get_caps(sample);
        const GstStructure* info = gst_sample_get_info(sample);
        const char* filename = info ? gst_structure_get_string(info, "filename") : nullptr;
        bool font = false;
        if (caps && gst_caps_get_size(caps) > 0) {
            const char* type = gst_structure_get_name(gst_caps_get_structure(caps, 0));
            font = !g_strcmp0(type, "application/x-font-ttf") || !g_strcmp0(type, "application/x-font-otf")
                   || !g_strcmp0(type, "application/x-truetype-font");
        }
        // Attachments are often labelled with a generic type, so the file extension decides when
        // the caps do not name a font.
        if (!font)
            font = ass_sub_renderer_is_font_name(filename);
        // The name is required because it is both the key for duplicates and the name given to
        // libass.
        if (buffer && font && filename) {
            GstMapInfo map;
            if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                g_mutex_lock(&self->assMutex);
                if (!self->registeredFonts->count(filename)) {
                    // Recorded before the content is checked, so a refused attachment is not
                    // examined and warned about again each time the tags are repeated. Of two
                    // attachments with the same name, the first one counts.
                    self->registeredFonts->insert(filename);
                    if (!FontProvider::isFont(map.data, map.size)) {
                        GST_WARNING_OBJECT(self, "Attachment %s is not a font; skipped", filename);
                    } else if (self->library) {
                        // libass keeps its own copy of the bytes, so the buffer can be unmapped
                        // straight afterwards.
                        ass_add_font(self->library, filename, reinterpret_cast<const char*>(map.data), static_cast<int>(map.size));
                        GST_DEBUG_OBJECT(self, "registered new font %s", filename);
                    }
                }
                g_mutex_unlock(&self->assMutex);
                gst_buffer_unmap(buffer, &map);
            }
        }
        // Each sample fetched from the list comes with a reference of its own, which is given back
        // whether or not it was a font.
        gst_sample_unref(sample);
    }
}

// Serves both the video and the subtitle input. A font announced on both is added once, thanks to
// registeredFonts. The result is FALSE even for tags that were used.
static gboolean ass_sub_renderer_event(BaseSubRenderer* base, GstEvent* event)
{
    if (GST_EVENT_TYPE(event) == GST_EVENT_TAG)
        gst_ass_render_handle_tags(ASS_SUB_RENDERER(base), event);
    return FALSE;
}

// Each property uses the lock of its field. Turning embedded-fonts off affects later tag events
// only; fonts already added stay until the library is freed.
static void ass_sub_renderer_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    ASSSubRenderer* self = ASS_SUB_RENDERER(object);
    switch (id) {
    case PROP_EMBEDDED_FONTS:
        GST_OBJECT_LOCK(self);
        self->embeddedFonts = g_value_get_boolean(value);
        GST_OBJECT_UNLOCK(self);
        break;
    case PROP_SCALE_ADJUSTMENT:
        g_mutex_lock(&self->assMutex);
        self->scaleAdjustment = g_value_get_float(value);
        // There is no renderer while the object is being constructed or is stopped. The stored
        // value is then applied when video caps arrive.
        if (self->renderer)
            ass_set_font_scale(self->renderer, self->scaleAdjustment);
        g_mutex_unlock(&self->assMutex);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
}

static void ass_sub_renderer_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    ASSSubRenderer* self = ASS_SUB_RENDERER(object);
    switch (id) {
    case PROP_EMBEDDED_FONTS:
        GST_OBJECT_LOCK(self);
        g_value_set_boolean(value, self->embeddedFonts);
        GST_OBJECT_UNLOCK(self);
        break;
    case PROP_SCALE_ADJUSTMENT:
        g_mutex_lock(&self->assMutex);
        g_value_set_float(value, self->scaleAdjustment);
        g_mutex_unlock(&self->assMutex);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
}

// The renderer is stopped first, as that step still locks the mutex and clears the font set. The
// parent's finalize comes last because it ends the base part of the object.
static void ass_sub_renderer_finalize(GObject* object)
{
    ASSSubRenderer* self = ASS_SUB_RENDERER(object);
    ass_sub_renderer_stop_renderer(BASE_SUB_RENDERER(self));
    delete self->registeredFonts;
    g_mutex_clear(&self->assMutex);
    G_OBJECT_CLASS(ass_sub_renderer_parent_class)->finalize(object);
}

// Both properties are construct properties, so GObject sets them to their defaults through
// set_property while each instance is being made.
static void ass_sub_renderer_class_init(ASSSubRendererClass* klass)
{
    GObjectClass* gobjectClass = G_OBJECT_CLASS(klass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    BaseSubRendererClass* baseClass = reinterpret_cast<BaseSubRendererClass*>(klass);
    gobjectClass->set_property = ass_sub_renderer_set_property;
    gobjectClass->get_property = ass_sub_renderer_get_property;
    gobjectClass->finalize = ass_sub_renderer_finalize;
    g_object_class_install_property(gobjectClass, PROP_EMBEDDED_FONTS,
        g_param_spec_boolean("embedded-fonts", "Embedded Fonts", "Whether embedded fonts should be processed", TRUE,
            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(gobjectClass, PROP_SCALE_ADJUSTMENT,
        g_param_spec_float("scale-adjustment", "Subtitle Scale Adjustment", "Relative subtitle size (1 - default, 100%)", 0, 1000, 1,
            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS)));
    elementClass->change_state = GST_DEBUG_FUNCPTR(ass_sub_renderer_change_state);
    gst_element_class_add_static_pad_template(elementClass, &ass_sub_renderer_video_sink_template);
    gst_element_class_add_static_pad_template(elementClass, &ass_sub_renderer_subtitle_sink_template);
    gst_element_class_add_static_pad_template(elementClass, &ass_sub_renderer_src_template);
    gst_element_class_set_static_metadata(elementClass, "ASSSubRenderer", "Overlay", "ASS Subtitle Renderer", "Ombrik");

    // The base class drives the element through these hooks. Both event hooks point to the same
    // function.
    baseClass->start_renderer = ass_sub_renderer_init_sub_renderer;
    baseClass->stop_renderer = ass_sub_renderer_stop_renderer;
    baseClass->set_video_caps = ass_sub_renderer_set_video_caps;
    baseClass->set_subtitle_caps = ass_sub_renderer_set_subtitle_caps;
    baseClass->video_event = ass_sub_renderer_event;
    baseClass->subtitle_event = ass_sub_renderer_event;
    baseClass->flush_subtitles = ass_sub_renderer_flush_subtitles;
    baseClass->render_subtitles = ass_sub_renderer_render_subtitles;
    baseClass->process_subtitle = ass_sub_renderer_process_subtitle_buffer;
}

// Runs before the construct properties are set, so the mutex must be ready here: the
// scale-adjustment setter locks it.
static void ass_sub_renderer_init(ASSSubRenderer* self)
{
    g_mutex_init(&self->assMutex);
    self->embeddedFonts = TRUE;
    self->scaleAdjustment = 1.0f;
    self->registeredFonts = new std::set<std::string>;
}

// Both categories are registered before the element type, so they exist by the time an instance
// can log or libass can call back.
static gboolean ass_sub_renderer_plugin_init(GstPlugin* plugin)
{
    GST_DEBUG_CATEGORY_INIT(ass_sub_renderer_debug, "assrenderer", 0, "ASS Subtitle Renderer");
    GST_DEBUG_CATEGORY_INIT(ass_sub_renderer_lib_debug, "libass", 0, "ASS Subtitle Renderer");
    // With rank NONE, automatic plugging passes the element over; it has to be created by name.
    return gst_element_register(plugin, "assrenderer", GST_RANK_NONE, ASS_SUB_RENDERER_TYPE);
}

// Registers the plugin from within the program instead of from a plugin file. GStreamer must be
// initialised first, and the element can be created by name only after this returns TRUE.
gboolean gst_plugin_assrenderer_register(void)
{
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "assrenderer", "ASS Subtitle Renderer",
        ass_sub_renderer_plugin_init, "1", "Proprietary", "Ombrik", "Myrtask", "https://myrtask.invalid/");
}
