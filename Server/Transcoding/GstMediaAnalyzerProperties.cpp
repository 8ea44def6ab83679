// The analyzer's steps that turn caps, tags and durations into media information.
#include "Server/Core/Model/MediaInfoKeys.h"
#include "Server/Core/Model/Value.h"
#include "Server/Subtitles/Language.h"
#include "Server/Subtitles/SubtitleMimeTypes.h"
#include "Server/Transcoding/GstMediaAnalyzer.h"
#include "Server/Transcoding/GstUtil.h"

#include <Poco/DateTime.h>
#include <Poco/Timestamp.h>

#include <gst/tag/tag.h>

#include <sys/stat.h>

#include <climits>
#include <cstring>

namespace Ombrik::Talveen::Transcoding {

namespace Keys = Model::MediaInfoKeys;
using Foundation::AutoPtr;
using Foundation::String;
using Model::MediaInfo;
using Model::Value;
using Stream = Model::MediaInfo::Stream;
using ScopedLock = Poco::Mutex::ScopedLock;

namespace {

// Below this duration a bitrate says nothing (and the quotient overflows).
constexpr double kMinBitrateSeconds = 0.001;

// Only this one name is rewritten, every other passes through unchanged. processTags compares the
// stored MimeType with "audio/x-ac3", so AC-3 under its private-stream name has to be stored that
// way to get its bitrate tags trusted.
String storedMimeType(const String& capsName)
{
    return capsName == "audio/x-private1-ac3" ? String("audio/x-ac3") : capsName;
}

// A missing field, or one that is not a plain integer (a range in unfixed caps, say), leaves the
// target as it was. Later caps with fewer fields therefore do not erase what earlier caps gave.
void copyIntField(const GstStructure* s, const char* field, Model::PropertyContainer& target, const char* key)
{
    int value = 0;
    if (gst_structure_get_int(s, field, &value))
        target.setProperty(key, Value(value));
}

void copyStringField(const GstStructure* s, const char* field, Model::PropertyContainer& target, const char* key)
{
    // The string belongs to the structure and is not freed here; it is copied into a String before
    // it goes into the Value.
    if (const gchar* value = gst_structure_get_string(s, field))
        target.setProperty(key, Value(String(value)));
}

// The fraction is stored as its two integers rather than as a quotient, so 24000/1001 stays exact.
void copyFractionField(const GstStructure* s, const char* field, Model::PropertyContainer& target, const char* key)
{
    int numerator = 0, denominator = 1;
    if (gst_structure_get_fraction(s, field, &numerator, &denominator))
        target.setProperty(key, Value(std::int64_t(numerator), std::int64_t(denominator)));
}

// Each helper takes its tag out of the list, used or not.
void applyStringTag(GstTagList* tags, const char* tag, Model::PropertyContainer& target, const char* key)
{
    // Unlike the structure getter above, the tag list hands out a newly allocated copy, which has
    // to be freed. g_free accepts the null left behind when the tag is absent. Removing a tag
    // changes the list, so callers must pass a writable one.
    gchar* value = nullptr;
    if (gst_tag_list_get_string(tags, tag, &value) && value)
        target.setProperty(key, Value(String(value)));
    g_free(value);
    gst_tag_list_remove_tag(tags, tag);
}

// A tag replaces any value already stored under the key. The value is kept as a double because an
// unsigned 32-bit number may not fit an int, while a double holds all of them exactly.
void applyUnsignedTag(GstTagList* tags, const char* tag, Model::PropertyContainer& target, const char* key)
{
    guint value = 0;
    if (gst_tag_list_get_uint(tags, tag, &value))
        target.setProperty(key, Value(static_cast<double>(value)));
    gst_tag_list_remove_tag(tags, tag);
}

void applyDateTag(GstTagList* tags, Model::PropertyContainer& target)
{
    GDate* date = nullptr;
    if (gst_tag_list_get_date(tags, GST_TAG_DATE, &date) && date)
    {
        // GLib's year, month and day getters require a valid date, so an invalid one is dropped,
        // though still freed and taken out of the list. The stored timestamp is midnight of that
        // day, with no time zone applied.
        if (g_date_valid(date))
            target.setProperty(Keys::Date, Value(Poco::DateTime(g_date_get_year(date), g_date_get_month(date),
                                                                g_date_get_day(date))
                                                     .timestamp()));
        g_date_free(date);
    }
    gst_tag_list_remove_tag(tags, GST_TAG_DATE);
}

void applyDateTimeTag(GstTagList* tags, Model::PropertyContainer& target)
{
    GstDateTime* dateTime = nullptr;
    if (gst_tag_list_get_date_time(tags, GST_TAG_DATE_TIME, &dateTime) && dateTime)
    {
        // GstDateTime may hold only a year, or only a date. Without a time of day there is no
        // exact instant to store, so such a value is skipped; missing seconds alone just count as
        // zero.
        if (gst_date_time_has_year(dateTime) && gst_date_time_has_month(dateTime) && gst_date_time_has_day(dateTime)
            && gst_date_time_has_time(dateTime))
        {
            const int seconds = gst_date_time_has_second(dateTime) ? gst_date_time_get_second(dateTime) : 0;
            const int micro = gst_date_time_has_second(dateTime) ? gst_date_time_get_microsecond(dateTime) : 0;
            // Poco wants milliseconds and microseconds apart: 123456 microseconds become 123 and
            // 456.
            Poco::DateTime local(gst_date_time_get_year(dateTime), gst_date_time_get_month(dateTime),
                                 gst_date_time_get_day(dateTime), gst_date_time_get_hour(dateTime),
                                 gst_date_time_get_minute(dateTime), seconds, micro / 1000, micro % 1000);
            // The offset is in hours, possibly fractional, and positive east of UTC, so it is
            // subtracted. 14:30 at +2.0 loses 7,200,000,000 microseconds and becomes 12:30 UTC.
            const double offsetHours = gst_date_time_get_time_zone_offset(dateTime);
            Poco::Timestamp utc = local.timestamp()
                                  - static_cast<Poco::Timestamp::TimeDiff>(offsetHours * 3600.0 * 1e6);
            target.setProperty(Keys::Timestamp, Value(utc));
        }
        gst_date_time_unref(dateTime);
    }
    gst_tag_list_remove_tag(tags, GST_TAG_DATE_TIME);
}

void applyPreviewImage(GstTagList* tags, MediaInfo& info)
{
    // The first picture wins, unlike the text tags, where a later value replaces the earlier one.
    // Later pictures are not even read, only removed from the list.
    if (!info.hasProperty(Keys::Artwork))
    {
        GstSample* sample = nullptr;
        if (gst_tag_list_get_sample(tags, GST_TAG_PREVIEW_IMAGE, &sample) && sample)
        {
            // The buffer and the caps are borrowed from the sample, so both are used before the
            // sample is released below. The hash is written together with the picture it was
            // computed from, which keeps the two in step.
            if (GstBuffer* buffer = gst_sample_get_buffer(sample))
            {
                const Foundation::Buffer bytes = bufferFromGstBuffer(buffer);
                info.setProperty(Keys::Artwork, Value(bytes, getCapsName(gst_sample_get_caps(sample))));
                info.setProperty(Keys::ArtworkHash, Value(bytes.sha1Hex()));
            }
            gst_sample_unref(sample);
        }
    }
    gst_tag_list_remove_tag(tags, GST_TAG_PREVIEW_IMAGE);
}

// One row pairs a GStreamer tag with the property that receives it. The table a row stands in
// decides which getter reads it, so the tag's registered type must match: string tags in the first
// table, unsigned ones in the second.
struct TagKey
{
    const char* tag;
    const char* key;
};

const TagKey kFileStringTags[] = {
    {GST_TAG_TITLE, Keys::Name},
    {GST_TAG_TITLE_SORTNAME, Keys::NameSort},
    {GST_TAG_ARTIST, Keys::Artist},
    {GST_TAG_ARTIST_SORTNAME, Keys::ArtistSort},
    {GST_TAG_ALBUM_ARTIST, Keys::AlbumArtist},
    {GST_TAG_ALBUM_ARTIST_SORTNAME, Keys::AlbumArtistSort},
    {GST_TAG_ALBUM, Keys::Album},
    {GST_TAG_ALBUM_SORTNAME, Keys::AlbumSort},
    {GST_TAG_GENRE, Keys::Genre},
    {GST_TAG_SHOW_NAME, Keys::ShowName},
    {GST_TAG_SHOW_SORTNAME, Keys::ShowNameSort},
    {GST_TAG_COPYRIGHT, Keys::Copyright},
    {GST_TAG_COMMENT, Keys::Comment},
    {GST_TAG_DESCRIPTION, Keys::Description},
};

const TagKey kFileUnsignedTags[] = {
    {GST_TAG_TRACK_NUMBER, Keys::TrackNumber},
    {GST_TAG_TRACK_COUNT, Keys::TrackCount},
    {GST_TAG_ALBUM_VOLUME_NUMBER, Keys::AlbumVolumeNumber},
    {GST_TAG_ALBUM_VOLUME_COUNT, Keys::AlbumVolumeCount},
    {GST_TAG_SHOW_SEASON_NUMBER, Keys::ShowSeasonNumber},
    {GST_TAG_SHOW_EPISODE_NUMBER, Keys::ShowEpisodeNumber},
};

} // namespace

// Finds the stream of that name or creates and registers it; null means the caps describe nothing
// that is listed. It may change mediaInfo, so it belongs under the mutex.
AutoPtr<Stream> GstMediaAnalyzer::getStream(const String& name, GstCaps* caps)
{
    // The first caps decide a stream's type and MimeType. When decoded data later shows up under
    // the same name, the compressed format stays on record.
    if (AutoPtr<Stream> existing = mediaInfo->getStreamByName(name))
        return existing;
    const String capsName = getCapsName(caps);
    AutoPtr<Stream> stream;
    if (isAudioCapsName(capsName))
    {
        OMBRIK_LOG(Debug, "Creating Audio Stream %s with caps %s", name.c_str(), describeCaps(caps).c_str());
        stream = new Stream(MediaInfo::eAudioStream, name);
    }
    else if (isVideoCapsName(capsName))
    {
        if (capsName == "image/jpeg")
        {
            // A rate below one frame per second marks a still: 0/1 and 1/2 are turned away, 25/1
            // becomes a video stream. Caps with no framerate field skip this test and become a
            // stream as well.
            int numerator = 0, denominator = 1;
            const GstStructure* s = gst_caps_get_structure(caps, 0);
            // A still picture (cover art) is no stream.
            if (gst_structure_get_fraction(s, "framerate", &numerator, &denominator) && denominator > 0
                && numerator < denominator)
                return nullptr;
        }
        OMBRIK_LOG(Debug, "Creating Video Stream %s with caps %s", name.c_str(), describeCaps(caps).c_str());
        stream = new Stream(MediaInfo::eVideoStream, name);
    }
    else if (Subtitles::isSupportedSubtitleMimeType(capsName))
    {
        OMBRIK_LOG(Debug, "Creating Subtitle Stream %s with caps %s", name.c_str(), describeCaps(caps).c_str());
        stream = new Stream(MediaInfo::eSubtitleStream, name);
    }
    else
        return nullptr;
    stream->setProperty(Keys::MimeType, Value(storedMimeType(capsName)));
    mediaInfo->addStream(stream);
    return stream;
}

// Copies what the caps tell into the stream named after the pad, and returns whether there is such
// a stream. It may run repeatedly for one stream, with newer values replacing older ones.
bool GstMediaAnalyzer::processPad(GstPad* pad, GstCaps* caps)
{
    const String name = getPadStreamName(pad);
    // The duration is queried before the checks below, so a pad that yields no stream still
    // contributes to it.
    if (decoder)
        decoder->queryDuration(pad, false);
    // Empty and ANY caps have no first structure, which the code below reads without a further
    // check.
    if (name.isEmpty() || !caps || gst_caps_is_empty(caps) || gst_caps_is_any(caps))
        return false;
    AutoPtr<Stream> stream = getStream(name, caps);
    if (!stream)
        return false;
    const String capsName = getCapsName(caps);
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    if (stream->getType() == MediaInfo::eVideoStream)
    {
        if (capsName == "video/x-h264")
        {
            // The returned caps are owned here, and the structure lives inside them, so the fields
            // must be copied before the unref. The remaining video fields come from the original
            // caps.
            GstCaps* filled = h264NumRefFrames(caps);
            const GstStructure* h264 = gst_caps_get_structure(filled, 0);
            copyStringField(h264, "profile", *stream, Keys::Profile);
            copyStringField(h264, "level", *stream, Keys::Level);
            copyIntField(h264, "num-ref-frames", *stream, Keys::NumRefFrames);
            gst_caps_unref(filled);
        }
        copyIntField(s, "width", *stream, Keys::Width);
        copyIntField(s, "height", *stream, Keys::Height);
        copyFractionField(s, "framerate", *stream, Keys::Framerate);
        copyFractionField(s, "pixel-aspect-ratio", *stream, Keys::PixelAspectRatio);
        copyStringField(s, "interlace-mode", *stream, Keys::Interlace);
        copyIntField(s, "mpegversion", *stream, Keys::MpegVersion);
        copyIntField(s, "divxversion", *stream, Keys::DivXVersion);
    }
    else if (stream->getType() == MediaInfo::eAudioStream)
    {
        copyIntField(s, "rate", *stream, Keys::SampleRate);
        copyIntField(s, "channels", *stream, Keys::Channels);
        copyIntField(s, "mpegversion", *stream, Keys::MpegVersion);
        if (capsName == "audio/mpeg")
            copyIntField(s, "layer", *stream, Keys::Mpeg1Layer);
    }
    int bitrate = 0;
    // With the bitrate known from the caps there is nothing left to measure. Setting the count to
    // requiredAudioBuffers makes the stream look as if it had already delivered its buffers, so
    // the result need not wait for it.
    if (gst_structure_get_int(s, "bitrate", &bitrate))
    {
        stream->setProperty(Keys::Bitrate, Value(bitrate));
        CountGuard counts(countLock);
        (*audioBufferCounts)[name] = requiredAudioBuffers;
    }
    // Raw caps on a described stream come from after the decoder. Stopping here keeps the codec
    // description and caps of the compressed format, such as H.264, instead of replacing them with
    // "raw"; size, rate and the like have already been updated above.
    if ((capsName == "video/x-raw" || capsName == "audio/x-raw") && stream->hasProperty(Keys::CodecDescription))
        return true;
    const String description = getCodecDescription(caps);
    if (!description.isEmpty())
    {
        stream->setProperty(Keys::CodecDescription, Value(description));
        stream->setProperty(Keys::CodecDescriptionShort, Value(getShortCodecName(description)));
    }
    stream->setProperty(Keys::Caps, Value(capsToString(caps)));
    return true;
}

void GstMediaAnalyzer::setContainerProperties(GstCaps* caps)
{
    // MimeType doubles as the mark that the container is known: the first caps win and later calls
    // change nothing.
    if (!caps || mediaInfo->hasProperty(Keys::MimeType))
        return;
    mediaInfo->setProperty(Keys::MimeType, Value(storedMimeType(getCapsName(caps))));
    const String description = getCodecDescription(caps);
    if (!description.isEmpty())
    {
        mediaInfo->setProperty(Keys::FormatDescription, Value(description));
        mediaInfo->setProperty(Keys::FormatDescriptionShort, Value(getShortCodecName(description)));
    }
    mediaInfo->setProperty(Keys::Caps, Value(capsToString(caps)));
}

void GstMediaAnalyzer::setEndTime(std::int64_t duration)
{
    // GStreamer calls in from C code, which an exception must not unwind through, so everything is
    // caught here. The guard is already released when the handler runs.
    try
    {
        ScopedLock guard(*mutex);
        // Negative means unknown; GST_CLOCK_TIME_NONE read as a signed number is -1. Zero goes
        // through and is stored as a duration, but gives no bitrate.
        if (duration < 0)
            return;
        // In double precision: a single-precision 30 s would be 30.0000019 s, longer than 30 s.
        const double seconds = static_cast<double>(duration) / 1e9;
        mediaInfo->setProperty(Keys::Duration, Value(seconds));
        // No bitrate from a duration too short to mean anything, or without the file's size.
        struct stat info;
        if (seconds >= kMinBitrateSeconds && ::stat(path.c_str(), &info) == 0 && info.st_size > 0)
        {
            // 3,000,000 bytes over 30 s give 24,000,000 / 30 = 800,000 bits per second. The
            // quotient is capped before the cast because converting a double beyond the int range
            // is undefined.
            const double bits = static_cast<double>(info.st_size) * 8.0 / seconds;
            const int bitrate = bits >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(bits);
            // An existing Bitrate is kept, even one set here by an earlier call. AverageBitrate
            // follows each new duration.
            if (!mediaInfo->hasProperty(Keys::Bitrate))
                mediaInfo->setProperty(Keys::Bitrate, Value(bitrate));
            mediaInfo->setProperty(Keys::AverageBitrate, Value(bitrate));
        }
        if (decoder)
        {
            // The margin is 60 s. A seek to 100 s in a 120 s file moves to 60 s; in a 45 s file it
            // becomes 0, the start. A position of 0 is left alone.
            const std::int64_t initial = decoder->getInitialSeekPosition();
            // A preview asked for near the end is taken from the middle.
            if (initial > 0 && initial + static_cast<std::int64_t>(60 * GST_SECOND) > duration)
                decoder->setInitialSeekPosition(duration > static_cast<std::int64_t>(60 * GST_SECOND) ? duration / 2 : 0);
        }
    }
    catch (...)
    {
        failAnalysis("setEndTime");
    }
}

void GstMediaAnalyzer::unknownType(GstPad* pad, GstCaps* caps)
{
    try
    {
        ScopedLock guard(*mutex);
        const String name = getPadStreamName(pad);
        // Without a stream name there is nothing to attach the mark to, so the file as a whole
        // gets it.
        if (name.isEmpty())
        {
            mediaInfo->setProperty(Keys::MissingPlugin, Value(true));
            return;
        }
        // This runs first so that the stream exists with its properties filled in; getStream then
        // normally just finds it again.
        processPad(pad, caps);
        if (AutoPtr<Stream> stream = getStream(name, caps))
            stream->setProperty(Keys::MissingPlugin, Value(true));
    }
    catch (...)
    {
        failAnalysis("unknownType");
    }
}

// Bitrate tags are handled first because they depend on who sent them; the rest goes to the file
// or to the pad's stream, according to the list's scope. Used tags are removed from the list on
// the way.
void GstMediaAnalyzer::processTags(GstTagList* tags, GstPad* pad)
{
    guint bitrate = 0;
    if (gst_tag_list_get_uint(tags, GST_TAG_BITRATE, &bitrate))
    {
        AutoPtr<Stream> stream;
        bool trusted = false, inSet = false;
        {
            ScopedLock guard(*mutex);
            const String name = getPadStreamName(pad);
            stream = mediaInfo->getStreamByName(name);
            if (stream && stream->getType() == MediaInfo::eAudioStream)
            {
                // The parent comes with a reference of its own, or is null for a pad without one,
                // hence the guarded unref.
                GstElement* element = gst_pad_get_parent_element(pad);
                const bool fromDemuxer = element && isDemuxerFactory(element);
                if (element)
                    gst_object_unref(element);
                const String mime = stream->getProperty(Keys::MimeType, Value()).stringValue();
                // A bitrate is trusted when the demuxer states it or when the format is one of
                // these three. The name stays in the set for later calls.
                if (fromDemuxer || mime == "audio/x-ac3" || mime == "audio/x-eac3" || mime == "audio/x-dts")
                {
                    CountGuard counts(countLock);
                    trustedBitrateStreams.insert(name);
                    trusted = true;
                }
            }
            // The spin lock is not recursive, so the guard in the block above must be gone before
            // this one is taken.
            CountGuard counts(countLock);
            inSet = trustedBitrateStreams.contains(name);
        }
        // Once a stream has a trusted bitrate, untrusted ones no longer replace it. If the demuxer
        // said 192000 for an audio/mpeg stream, a later 128000 from a parser is ignored. A stream
        // never trusted, video included, takes whatever comes.
        if (stream && (trusted || !inSet))
        {
            // The mutex was released after the lookup and is taken again for writing; the AutoPtr
            // keeps the stream alive in between.
            ScopedLock guard(*mutex);
            applyUnsignedTag(tags, GST_TAG_BITRATE, *stream, Keys::Bitrate);
            applyUnsignedTag(tags, GST_TAG_MAXIMUM_BITRATE, *stream, Keys::MaxBitrate);
            applyUnsignedTag(tags, GST_TAG_MINIMUM_BITRATE, *stream, Keys::MinBitrate);
        }
    }
    // The helpers above may have emptied the list, which is the case when it held nothing but
    // bitrates.
    if (gst_tag_list_is_empty(tags))
        return;
    ScopedLock guard(*mutex);
    if (gst_tag_list_get_scope(tags) == GST_TAG_SCOPE_GLOBAL)
    {
        for (const TagKey& entry : kFileStringTags)
            applyStringTag(tags, entry.tag, *mediaInfo, entry.key);
        for (const TagKey& entry : kFileUnsignedTags)
            applyUnsignedTag(tags, entry.tag, *mediaInfo, entry.key);
        applyDateTag(tags, *mediaInfo);
        applyDateTimeTag(tags, *mediaInfo);
        applyPreviewImage(tags, *mediaInfo);
    }
    AutoPtr<Stream> stream = mediaInfo->getStreamByName(getPadStreamName(pad));
    if (gst_tag_list_get_scope(tags) == GST_TAG_SCOPE_STREAM && stream)
    {
        applyStringTag(tags, GST_TAG_LANGUAGE_CODE, *stream, Keys::LanguageCode);
        applyStringTag(tags, GST_TAG_LANGUAGE_NAME, *stream, Keys::LanguageName);
        applyStringTag(tags, GST_TAG_TITLE, *stream, Keys::Name);
        applyUnsignedTag(tags, GST_TAG_NOMINAL_BITRATE, *stream, Keys::NominalBitrate);
        applyStringTag(tags, GST_TAG_ENCODER, *stream, Keys::Encoder);
        // This needs both language tags applied first, since it rewrites the code and fills the
        // name only if none was given. It locks the mutex again, which works because Poco::Mutex
        // is recursive.
        normalizeLanguage(stream);
        gboolean flag = FALSE;
        // The property is written for false too, so a missing property means that the stream did
        // not say.
        if (gst_tag_list_get_boolean(tags, "H264IDRFramePresent", &flag))
            stream->setProperty(Keys::IDRFramePresent, Value(flag != FALSE));
        if (gst_tag_list_get_boolean(tags, "H264PAFF", &flag))
            stream->setProperty(Keys::PAFF, Value(flag != FALSE));
    }
}

void GstMediaAnalyzer::normalizeLanguage(const AutoPtr<Stream>& stream)
{
    ScopedLock guard(*mutex);
    if (!stream->hasPropertyOfType(Keys::LanguageCode, Value::eString))
        return;
    const Subtitles::Language& language =
        Subtitles::Language::forCode(stream->getProperty(Keys::LanguageCode, Value()).stringValue());
    // The first code in the language's list becomes the stored form, so different codes for one
    // language end up the same. An unrecognized code is kept as the file gave it.
    if (!language.isUndefined() && !language.getCodes().isEmpty())
        stream->setProperty(Keys::LanguageCode, Value(language.getCodes()->front()));
    // A name given by the file takes precedence over the one from the language table.
    if (stream->getProperty(Keys::LanguageName, Value()).stringValue().isEmpty())
        stream->setProperty(Keys::LanguageName, Value(language.getName()));
}

} // namespace Ombrik::Talveen::Transcoding
