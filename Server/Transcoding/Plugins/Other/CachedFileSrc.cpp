// "cachedfilesrc": a file source whose size is read from the file's status at most once every
// 10 seconds, served from a cache in between. A regular file is seekable with a dynamic size,
// so reads past the last known end make the base class ask for the size again.

#include "Server/Transcoding/Plugins/Other/CachedFileSrc.h"

#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Opens a file when the base class starts, answers its questions about size and seeking, and fills
// the buffers it hands over by reading at the requested offset. The element tracks the
// descriptor's read position, so sequential reads need no seek and a pipe can be read from start
// to finish. The size and the time it was read are shared between the streaming thread and queries
// through relaxed atomics, while the location is guarded by the object lock and can be changed
// while the element is in NULL or READY.
GST_DEBUG_CATEGORY_STATIC(cached_file_src_debug);
#define GST_CAT_DEFAULT cached_file_src_debug

enum { PROP_0, PROP_LOCATION };

// How long a size read from the file's status is served from the cache.
static const gint64 cached_file_src_size_lifetime_us = 10 * G_USEC_PER_SEC;
static const guint cached_file_src_block_size = 4096;

static GstStaticPadTemplate cached_file_src_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// Replaces the system clock when set; the function must return microseconds, the unit of the size
// lifetime. Null brings the system clock back.
static std::atomic<gint64 (*)(void)> cached_file_src_clock{nullptr};

struct CachedFileSrc {
    GstBaseSrc parent;
    gchar* filename;
    gchar* uri;
    int fd;
    // Must match the descriptor's real position, because fill skips the seek when the requested
    // offset equals it.
    guint64 read_position;
    // A value of 0 stands for no cached size, so an empty file has its status read again at each
    // request.
    guint64 cached_size;
    gint64 size_time;
    gboolean seekable;
    gboolean is_regular;
};

struct CachedFileSrcClass {
    GstBaseSrcClass parent_class;
};

#define CACHED_FILE_SRC_TYPE (cached_file_src_get_type())
#define CACHED_FILE_SRC(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), CACHED_FILE_SRC_TYPE, CachedFileSrc))
#define IS_CACHED_FILE_SRC(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), CACHED_FILE_SRC_TYPE))

GType cached_file_src_get_type(void);
G_DEFINE_TYPE(CachedFileSrc, cached_file_src, GST_TYPE_BASE_SRC)

void cached_file_src_set_clock(gint64 (*now)(void))
{
    cached_file_src_clock.store(now);
}

static gint64 cached_file_src_now(void)
{
    // Loaded once into a local, so that the test and the call use the same pointer even if another
    // thread replaces it in between.
    gint64 (*now)(void) = cached_file_src_clock.load();
    return now ? now() : g_get_real_time();
}

static void cached_file_src_set_location(CachedFileSrc* self, const gchar* location)
{
    GST_OBJECT_LOCK(self);
    GstState state = GST_STATE(self);
    // The file is opened by name in start, on the way from READY to PAUSED; a later change would
    // leave the name and the open descriptor apart.
    if (state != GST_STATE_READY && state != GST_STATE_NULL) {
        GST_OBJECT_UNLOCK(self);
        g_warning("Changing the `location' property on filesrc when a file is open is not supported.");
        return;
    }
    g_free(self->filename);
    g_free(self->uri);
    self->filename = nullptr;
    self->uri = nullptr;
    if (location) {
        self->filename = g_strdup(location);
        self->uri = gst_filename_to_uri(location, nullptr);
        GST_INFO_OBJECT(self, "filename : %s", self->filename);
        GST_INFO_OBJECT(self, "uri      : %s", self->uri);
    }
    GST_OBJECT_UNLOCK(self);
    // Sent after the unlock: a handler that reads the location takes the same lock, which is not
    // recursive, and would hang.
    g_object_notify(G_OBJECT(self), "location");
}

static void cached_file_src_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    CachedFileSrc* self = CACHED_FILE_SRC(object);
    switch (prop_id) {
    case PROP_LOCATION:
        cached_file_src_set_location(self, g_value_get_string(value));
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void cached_file_src_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    CachedFileSrc* self = CACHED_FILE_SRC(object);
    switch (prop_id) {
    case PROP_LOCATION:
        GST_OBJECT_LOCK(self);
        g_value_set_string(value, self->filename);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void cached_file_src_finalize(GObject* object)
{
    CachedFileSrc* self = CACHED_FILE_SRC(object);
    g_free(self->filename);
    g_free(self->uri);
    G_OBJECT_CLASS(cached_file_src_parent_class)->finalize(object);
}

static void cached_file_src_close(CachedFileSrc* self)
{
    // Only what this element opened: a closed descriptor is -1, never standard input's 0.
    if (self->fd >= 0)
        close(self->fd);
    self->fd = -1;
    self->is_regular = FALSE;
}

static gboolean cached_file_src_start(GstBaseSrc* base)
{
    CachedFileSrc* self = CACHED_FILE_SRC(base);
    if (!self->filename || !*self->filename) {
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("No file name specified for reading."), (nullptr));
        return FALSE;
    }
    GST_INFO_OBJECT(self, "opening file %s", self->filename);
    // The path is opened as its bytes, so a name that is not valid UTF-8 still opens.
    int fd;
    // A signal can interrupt the open before it completes; that is no failure of the file, so the
    // call is repeated.
    do {
        fd = open(self->filename, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT)
            GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, (nullptr), ("No such file \"%s\"", self->filename));
        else
            GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Could not open file \"%s\" for reading.", self->filename),
                ("system error: %s", g_strerror(errno)));
        return FALSE;
    }
    // Stored before the checks below, so that their failure paths can close it through
    // cached_file_src_close.
    self->fd = fd;

    struct stat status;
    if (fstat(fd, &status) != 0) {
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Could not get info on \"%s\".", self->filename), (nullptr));
        cached_file_src_close(self);
        return FALSE;
    }
    // Opening a directory for reading succeeds and its reads would fail later; testing here
    // reports the mistake at the start.
    if (S_ISDIR(status.st_mode)) {
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("\"%s\" is a directory.", self->filename), (nullptr));
        cached_file_src_close(self);
        return FALSE;
    }
    self->read_position = 0;
    self->is_regular = S_ISREG(status.st_mode);
    if (self->is_regular) {
        // Leaves the descriptor at 0, in step with read_position. Pipes and other non-regular
        // files are left alone, as they may not support seeking.
        lseek(fd, 0, SEEK_END);
        lseek(fd, 0, SEEK_SET);
    }
    // Read by the base class from its streaming thread and from queries.
    __atomic_store_n(&self->seekable, self->is_regular, __ATOMIC_RELAXED);
    gst_base_src_set_dynamic_size(base, self->is_regular);
    return TRUE;
}

static gboolean cached_file_src_stop(GstBaseSrc* base)
{
    cached_file_src_close(CACHED_FILE_SRC(base));
    return TRUE;
}

static gboolean cached_file_src_is_seekable(GstBaseSrc* base)
{
    return __atomic_load_n(&CACHED_FILE_SRC(base)->seekable, __ATOMIC_RELAXED);
}

static gboolean cached_file_src_get_size(GstBaseSrc* base, guint64* size)
{
    CachedFileSrc* self = CACHED_FILE_SRC(base);
    // FALSE tells the base class that the size is unknown, as for a pipe or a device.
    if (!__atomic_load_n(&self->seekable, __ATOMIC_RELAXED))
        return FALSE;
    // Taken before the status is read, so the stored time does not make the size look newer than
    // it is. A size read at 100 s is served at 105 s, while at 110 s its age is no longer below 10
    // s and the status is read again.
    const gint64 now = cached_file_src_now();
    // The base class asks from its streaming thread and from queries; relaxed atomics are
    // enough, since a size paired with a slightly older time only moves the next reading.
    const guint64 cached = __atomic_load_n(&self->cached_size, __ATOMIC_RELAXED);
    // A clock that went back counts as a fresh reading.
    if (cached != 0 && now - __atomic_load_n(&self->size_time, __ATOMIC_RELAXED) < cached_file_src_size_lifetime_us) {
        *size = cached;
        return TRUE;
    }
    struct stat status;
    if (fstat(self->fd, &status) != 0)
        return FALSE;
    *size = static_cast<guint64>(status.st_size);
    __atomic_store_n(&self->cached_size, *size, __ATOMIC_RELAXED);
    __atomic_store_n(&self->size_time, now, __ATOMIC_RELAXED);
    return TRUE;
}

static GstFlowReturn cached_file_src_fill(GstBaseSrc* base, guint64 offset, guint length, GstBuffer* buffer)
{
    CachedFileSrc* self = CACHED_FILE_SRC(base);
    // Sequential reads skip the seek, which also lets a pipe work, where a seek would fail.
    if (offset != self->read_position) {
        off_t position = lseek(self->fd, static_cast<off_t>(offset), SEEK_SET);
        if (position < 0 || static_cast<guint64>(position) != offset) {
            GST_ELEMENT_ERROR(self, RESOURCE, READ, (nullptr), ("system error: %s", g_strerror(errno)));
            return GST_FLOW_ERROR;
        }
        self->read_position = offset;
    }

    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        GST_ELEMENT_ERROR(self, RESOURCE, READ, (nullptr), ("cannot map the buffer"));
        return GST_FLOW_ERROR;
    }
    guint done = 0;
    // A read may return fewer bytes than asked for, so the loop goes on until the buffer is full
    // or the file ends. With 1000 bytes left and a length of 4096, the first read returns 1000,
    // the next 0, and the buffer is cut to 1000.
    while (done < length) {
        GST_LOG_OBJECT(self, "Reading %d bytes at offset 0x%" G_GINT64_MODIFIER "x", length - done,
            static_cast<guint64>(offset + done));
        errno = 0;
        ssize_t n = read(self->fd, map.data + done, length - done);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            GST_ELEMENT_ERROR(self, RESOURCE, READ, (nullptr), ("system error: %s", g_strerror(errno)));
            gst_buffer_unmap(buffer, &map);
            gst_buffer_resize(buffer, 0, 0);
            return GST_FLOW_ERROR;
        }
        // Bytes already read are delivered as a short buffer first; a call that gets nothing at
        // all reports EOS.
        if (n == 0) {
            if (done > 0)
                break;
            GST_DEBUG_OBJECT(self, "EOS");
            gst_buffer_unmap(buffer, &map);
            gst_buffer_resize(buffer, 0, 0);
            return GST_FLOW_EOS;
        }
        done += static_cast<guint>(n);
        // Advanced with each read, so it still matches the descriptor when a later read in the
        // same call fails.
        self->read_position += static_cast<guint64>(n);
    }
    gst_buffer_unmap(buffer, &map);
    if (done < length)
        gst_buffer_resize(buffer, 0, done);
    GST_BUFFER_OFFSET(buffer) = offset;
    GST_BUFFER_OFFSET_END(buffer) = offset + done;
    return GST_FLOW_OK;
}

static void cached_file_src_class_init(CachedFileSrcClass* klass)
{
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass* base_class = GST_BASE_SRC_CLASS(klass);

    object_class->set_property = cached_file_src_set_property;
    object_class->get_property = cached_file_src_get_property;
    object_class->finalize = cached_file_src_finalize;

    // The mutable-ready flag just announces when the property may be changed;
    // cached_file_src_set_location enforces it.
    g_object_class_install_property(object_class, PROP_LOCATION,
        g_param_spec_string("location", "File Location", "Location of the file to read", nullptr,
            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY)));

    gst_element_class_set_static_metadata(element_class, "File Source", "Source/File",
        "Read from arbitrary point in a file", "Myrtask developers");
    gst_element_class_add_static_pad_template(element_class, &cached_file_src_src_template);

    base_class->start = GST_DEBUG_FUNCPTR(cached_file_src_start);
    base_class->stop = GST_DEBUG_FUNCPTR(cached_file_src_stop);
    base_class->is_seekable = GST_DEBUG_FUNCPTR(cached_file_src_is_seekable);
    base_class->get_size = GST_DEBUG_FUNCPTR(cached_file_src_get_size);
    // With fill set, the base class allocates the buffers and passes them in, so this element does
    // not create its own.
    base_class->fill = GST_DEBUG_FUNCPTR(cached_file_src_fill);
}

static void cached_file_src_init(CachedFileSrc* self)
{
    self->filename = nullptr;
    self->uri = nullptr;
    // GObject clears new instances to 0, which would be the descriptor of standard input.
    self->fd = -1;
    self->is_regular = FALSE;
    gst_base_src_set_blocksize(GST_BASE_SRC(self), cached_file_src_block_size);
}

static gboolean cached_file_src_plugin_init(GstPlugin* plugin)
{
    if (!cached_file_src_debug)
        GST_DEBUG_CATEGORY_INIT(cached_file_src_debug, "cachedfilesrc", 0, "cached filesrc element");
    // The rank keeps automatic element selection from picking this source, so a pipeline has to
    // name it.
    return gst_element_register(plugin, "cachedfilesrc", GST_RANK_NONE, CACHED_FILE_SRC_TYPE);
}

gboolean gst_plugin_cachedfilesrc_register(void)
{
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "cachedfilesrc", "Cached FileSRC",
        cached_file_src_plugin_init, "1", "Proprietary", "Ombrik", "Myrtask", "https://myrtask.invalid/");
}
