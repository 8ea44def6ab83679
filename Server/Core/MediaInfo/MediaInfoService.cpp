/*
 * Answers requests for media information from the store where it can and by analysis where it
 * must. getMediaInfo tries the record stored for the file, then one stored for the same content
 * hash, then a fresh analysis, and passes stored records through survives first. getMediaInfoText
 * serves ready JSON from a cache keyed by store row and never analyses. On both routes subtitle
 * references are added to videos for each answer, external files before embedded streams, so their
 * numbering agrees.
 */
#include "Server/Core/MediaInfo/MediaInfoService.h"

#include "Server/Core/MediaInfo/MediaInfoStore.h"
#include "Server/Core/Model/FileResourceHash.h"
#include "Server/Core/Model/JsonSerializer.h"
#include "Server/Foundation/CompactJsonWriter.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Subtitles/Language.h"
#include "Server/Subtitles/SubtitleFileFinder.h"
#include "Server/Subtitles/SubtitleMimeTypes.h"
#include "Server/Transcoding/GstMediaAnalyzer.h"

#include <Poco/Exception.h>

#include <gst/gst.h>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Model::MediaInfoService, "core.mediaInfo")

namespace Ombrik::Talveen::Model {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

Foundation::SingletonHolder<MediaInfoService> holder;

// At shut-down the analyzers released by cancelled analyses end on executor threads; the
// process must not reach its static destructors before they are gone.
constexpr long kAnalyzerShutdownWaitMilliseconds = 10000;

// The texts of records kept for listings: about 8000 records of a video file with two streams.
constexpr std::size_t kTextCacheBytes = 16 * 1024 * 1024;

// A record with byte values is not offered as text; makeTextEntry marks it unusable.
bool holdsBytes(const SimplePropertyContainer& properties)
{
    for (const auto& [name, value] : *properties.getPropertyMap())
    {
        if (value.type() == Value::eBuffer)
            return true;
    }
    return false;
}

// The compact JSON text without its closing line feed.
std::string compactText(const Json::Value& value)
{
    std::string text;
    Foundation::CompactJsonWriter::write(value, text);
    // Relies on the writer ending its output with a line feed; without one, the last character of
    // the JSON would be cut off.
    text.pop_back();
    return text;
}

// Whether an installed demuxer or decoder of at least marginal rank takes the caps on its
// "sink" pad now.
bool installedFactoryHandles(const String& capsText)
{
    // Without GStreamer nothing can be tried out, so the caller keeps a record that lacks a plugin
    // and does not analyse again.
    if (!gst_is_initialized())
        return false;
    // Null when the text doesn't parse as caps, which counts as not handled.
    GstCaps* caps = gst_caps_from_string(capsText.c_str());
    if (!caps)
        return false;
    bool handled = false;
    GList* factories = gst_element_factory_list_get_elements(
        GST_ELEMENT_FACTORY_TYPE_DECODER | GST_ELEMENT_FACTORY_TYPE_DEMUXER, GST_RANK_MARGINAL);
    // FALSE asks for overlapping caps, not for a full subset. Pad templates only tell what a
    // factory might take, so each match is put to the test below.
    GList* matching = gst_element_factory_list_filter(factories, caps, GST_PAD_SINK, FALSE);
    for (GList* entry = matching; entry && !handled; entry = entry->next)
    {
        // Null when the element can't be made, for example because its plugin fails to load; the
        // next candidate is then tried.
        GstElement* element = gst_element_factory_create(GST_ELEMENT_FACTORY(entry->data), nullptr);
        if (!element)
            continue;
        // A new element has a floating reference. Sinking it makes this function the owner, so the
        // unref below destroys the element.
        gst_object_ref_sink(element);
        if (GstPad* pad = gst_element_get_static_pad(element, "sink"))
        {
            // Asks the actual pad, which can refuse caps that its template would allow.
            handled = gst_pad_query_accept_caps(pad, caps);
            gst_object_unref(pad);
        }
        gst_object_unref(element);
    }
    // Both lists hold references to their factories, so each needs its own free.
    gst_plugin_feature_list_free(matching);
    gst_plugin_feature_list_free(factories);
    gst_caps_unref(caps);
    return handled;
}

// Adds one entry for each record or stream marked as lacking a plugin, so a non-empty list tells
// survives that something was missing.
void collectMissingCaps(const SimplePropertyContainer& properties, Foundation::List<String>& caps)
{
    const Value& missing = properties.getProperty("MissingPlugin", Value::empty());
    if (missing.type() == Value::eBoolean && missing.boolValue())
        caps.append(properties.getProperty("Caps", Value::empty()).stringValue());
}

} // namespace

MediaInfoService& MediaInfoService::instance()
{
    return *holder.get();
}

void MediaInfoService::releaseInstance()
{
    // The service is let go before the wait. When the time runs out, shut-down goes on with a
    // warning.
    holder.release();
    if (!Transcoding::GstMediaAnalyzer::waitForAllDestroyed(kAnalyzerShutdownWaitMilliseconds))
        OMBRIK_LOG_TO(logger(), Warning, nullptr, Logging::LoggingContext(),
                      "%i media analyzers were still being destroyed at shut-down",
                      Transcoding::GstMediaAnalyzer::instancesAlive());
}

MediaInfoService::MediaInfoService() : m_texts(kTextCacheBytes)
{
    MediaInfoStore& store = MediaInfoStore::instance();
    // The AutoPtr takes over a reference, as it does for the new objects elsewhere in this code.
    // One is added first, so that releasing it does not use up the singleton's own.
    store.retain();
    m_store = AutoPtr<MediaInfoStore>(&store);
}

MediaInfoService::MediaInfoService(const AutoPtr<MediaInfoStore>& store) : m_store(store), m_texts(kTextCacheBytes)
{
}

Logging::LoggingContext MediaInfoService::loggingContext() const
{
    return Logging::LoggingContext("analyze");
}

// Decides whether a stored record may be used. Returning false makes getMediaInfo look further or
// analyse again, and makes getMediaInfoText give an empty answer.
bool MediaInfoService::survives(const MediaInfo& mediaInfo, bool analyse, bool requireComplete)
{
    Foundation::List<String> missing;
    collectMissingCaps(mediaInfo, missing);
    for (const AutoPtr<MediaInfo::Stream>& stream : mediaInfo.getStreams())
        if (stream)
            collectMissingCaps(*stream, missing);
    if (!missing->empty())
    {
        // A caller that won't analyse gets no record with missing plugins. One that would analyse
        // still gets it, unless a plugin installed since then could improve it.
        if (!analyse)
            return false;
        // One stream that can now be handled is enough to reject the record: with two missing
        // decoders, installing either leads to a new analysis.
        for (const String& caps : missing)
            if (installedFactoryHandles(caps))
                return false;
    }
    // A zero duration counts as incomplete even without parsing errors. Such records are still
    // accepted unless the caller insists on complete ones.
    const bool complete = mediaInfo.getParsingErrors()->empty() && mediaInfo.getDuration() != 0;
    if (!complete && requireComplete)
        return false;
    // An H.264 stream with a profile but no level makes the whole record unusable, whatever the
    // two flags say.
    for (const AutoPtr<MediaInfo::Stream>& stream : mediaInfo.getStreams(MediaInfo::eVideoStream))
    {
        if (stream->getProperty("MimeType", Value::empty()).stringValue() == "video/x-h264" &&
            stream->hasProperty("Profile") && !stream->hasProperty("Level"))
            return false;
    }
    return true;
}

AutoPtr<MediaInfo> MediaInfoService::getMediaInfo(const Foundation::FileInfo& file, bool analyse, bool requireComplete)
{
    MediaInfoStore& store = *m_store;
    const MediaInfoStore::Key key(file);
    // A caller that won't analyse leaves here when nothing is stored, before a record is loaded.
    if (!analyse && !store.hasMediaInfo(key))
        return AutoPtr<MediaInfo>();

    AutoPtr<MediaInfo> result = store.loadMediaInfo(key).getMediaInfo();
    if (result && !survives(*result, analyse, requireComplete))
        result = AutoPtr<MediaInfo>();

    // These stay false unless createMediaInfo runs, so the closing lines can tell a cancelled
    // analysis from a failed one.
    bool cancelled = false;
    bool timedOut = false;
    if (!result && analyse)
    {
        // An unreadable file has the empty hash, which is no content to find again.
        const String hash = fileResourceHash(file.path());
        // The hash finds a record by content, so a moved or copied file need not be analysed
        // again.
        if (!hash.isEmpty())
        {
            result = store.loadMediaInfo(hash).getMediaInfo();
            if (result && !survives(*result, analyse, requireComplete))
                result = AutoPtr<MediaInfo>();
            // Stored under this file's own key as well, so the next request finds it without
            // hashing the file.
            if (result)
                store.storeMediaInfo(key, result);
        }
        if (!result)
        {
            // Blocks this thread until the analysis ends, is cancelled or runs out of time.
            result = m_creator.createMediaInfo(file.path(), cancelled, timedOut);
            if (result)
            {
                OMBRIK_LOG(Debug, "File bitrate: %i\n", result->getProperty("AverageBitrate", Value::empty()).toInt());
                for (const AutoPtr<MediaInfo::Stream>& stream : result->getStreams())
                    OMBRIK_LOG(Debug, "Stream %s bitrate: %i\n", stream->getName().c_str(),
                               stream->getProperty("AverageBitrate", Value::empty()).toInt());
                result->setResourceHash(hash);
                // The result for a file without a hash is returned but not stored, so the next
                // request analyses it again.
                if (!hash.isEmpty())
                    store.storeMediaInfo(key, result);
            }
        }
    }
    // Done after the store calls and on every request, because subtitle files can come and go
    // while the video stays the same.
    if (result && result->getVideoStream())
        addSubtitleReferences(*result, file);
    // A failure becomes an empty record with one error text, so the caller sees a reason; it is
    // not stored. A cancelled analysis gives null, as does a request without analysis that found
    // nothing.
    if (!result && analyse && !cancelled)
    {
        result = AutoPtr<MediaInfo>(new MediaInfo);
        result->getParsingErrors()->insert(timedOut ? "File analysis took too long." : "Failed to parse file.");
    }
    return result;
}

AutoPtr<MediaInfo> MediaInfoService::getMediaInfo(const String& path, bool analyse)
{
    return getMediaInfo(Foundation::FileInfoProvider::instance().getFileInfo(path, 3), analyse, false);
}

Foundation::List<Subtitles::SubtitleReference> MediaInfoService::externalSubtitles(const Foundation::FileInfo& file)
{
    // The finder logs and skips the files it cannot read; past its release at exit the video
    // keeps its own streams.
    try
    {
        return Subtitles::SubtitleFileFinder::instance().findSubtitleFiles(file.path());
    }
    catch (const Poco::Exception& exc)
    {
        OMBRIK_LOG_TO(logger(), Warning, nullptr, Logging::LoggingContext(), "No subtitle files looked for: %s",
                      exc.displayText().c_str());
    }
    return Foundation::List<Subtitles::SubtitleReference>();
}

std::vector<Subtitles::SubtitleReference> MediaInfoService::embeddedSubtitles(const MediaInfo& mediaInfo)
{
    std::vector<Subtitles::SubtitleReference> references;
    for (const AutoPtr<MediaInfo::Stream>& stream : mediaInfo.getStreams(MediaInfo::eSubtitleStream))
    {
        const String mimeType = stream->getProperty("MimeType", Value::empty()).stringValue();
        // Streams in formats that the subtitle code doesn't support get no reference, though they
        // remain in the record as streams.
        if (!Subtitles::isSupportedSubtitleMimeType(mimeType))
            continue;
        Subtitles::SubtitleReference reference;
        reference.setType(Subtitles::SubtitleReference::EmbeddedStream);
        reference.setStreamName(stream->getName());
        reference.setMimeType(mimeType);
        reference.setLanguageCode(stream->getProperty("LanguageCode", Value::empty()).stringValue());
        reference.setLanguageName(stream->getProperty("LanguageName", Value::empty()).stringValue());
        reference.setName(stream->getProperty("Name", Value::empty()).stringValue());
        references.push_back(reference);
    }
    return references;
}

AutoPtr<MediaInfo::Stream> MediaInfoService::referenceStream(const Subtitles::SubtitleReference& reference, int number)
{
    // The number makes the name: the first reference becomes "subref0". Both routes count from 0
    // for each answer.
    AutoPtr<MediaInfo::Stream> stream(
        new MediaInfo::Stream(MediaInfo::eSubtitleReferenceStream, "subref" + std::to_string(number)));
    const auto setText = [&](const char* key, const String& text) {
        // Empty texts leave the property unset, so readers can test for its presence.
        if (!text.isEmpty())
            stream->setProperty(key, Value(text));
    };
    setText("LanguageCode", reference.getLanguageCode());
    setText("LanguageName", reference.getLanguageName());
    setText("Name", reference.getName());
    // Must follow the setText calls, as it replaces the language name: with an unknown language
    // code and the name "Commentary", LanguageName becomes "Commentary".
    if (Subtitles::Language::forCode(reference.getLanguageCode()).isUndefined() && !reference.getName().isEmpty())
        stream->setProperty("LanguageName", Value(reference.getName()));
    stream->setProperty("External", Value(reference.getType() == Subtitles::SubtitleReference::ExternalFile));
    stream->setProperty("MimeType", Value(reference.getMimeType()));
    stream->setProperty("SubtitleReference", Value(reference.serialize()));
    return stream;
}

void MediaInfoService::addSubtitleReferences(MediaInfo& mediaInfo, const Foundation::FileInfo& file)
{
    // The full list is gathered before the first stream is added, so the record isn't changed
    // while its streams are read. Two subtitle files and one embedded stream become subref0,
    // subref1 and subref2.
    Foundation::List<Subtitles::SubtitleReference> references = externalSubtitles(file);
    for (const Subtitles::SubtitleReference& reference : embeddedSubtitles(mediaInfo))
        references.append(reference);
    int number = 0;
    for (const Subtitles::SubtitleReference& reference : references)
        mediaInfo.addStream(referenceStream(reference, number++));
}

// Turns one stored row into a cache entry, or returns null when the row can't be loaded. The entry
// also keeps the verdicts on the record, so a rejected one isn't loaded again for each listing.
std::shared_ptr<const MediaInfoTextCache::Entry> MediaInfoService::makeTextEntry(
    const MediaInfoStore::RowReference& row, const std::vector<String>& leftOut)
{
    const AutoPtr<MediaInfo> record = m_store->loadRow(row, leftOut);
    if (!record)
        return nullptr;
    auto entry = std::make_shared<MediaInfoTextCache::Entry>();
    // Judged as for a caller that won't analyse: missing plugins reject the record, an incomplete
    // one passes.
    entry->survives = survives(*record, false, false);
    entry->usable = !holdsBytes(*record);
    for (const AutoPtr<MediaInfo::Stream>& stream : record->getStreams())
        entry->usable = entry->usable && !holdsBytes(*stream);
    // The text is built only when it can be served; otherwise the entry holds just the two flags.
    if (entry->usable && entry->survives)
    {
        Json::Value json;
        JsonSerializer::serializeMediaInfo(record, json, nullptr);
        entry->text = std::make_shared<const std::string>(compactText(json));
        entry->hasVideoStream = static_cast<bool>(record->getVideoStream());
        entry->embeddedSubtitles = embeddedSubtitles(*record);
    }
    return entry;
}

// False means that the record can't be given as text. True with an empty result means that there
// is no current row or that its record was rejected.
bool MediaInfoService::getMediaInfoText(const Foundation::FileInfo& file, const std::vector<String>& leftOut,
                                        MediaInfoText& out)
{
    out = MediaInfoText();
    MediaInfoStore::RowReference row;
    if (!m_store->findCurrentRow(MediaInfoStore::Key(file), row))
        return true;
    MediaInfoTextCache::Key key{row.generation, row.id, std::string()};
    for (const String& name : leftOut)
    {
        // The zero byte after each name keeps lists apart: "A" and "B" give a different key from
        // the single name "AB". Order counts too, so the same names in another order make a second
        // entry.
        key.leftOut += name.str();
        key.leftOut += '\0';
    }
    std::shared_ptr<const MediaInfoTextCache::Entry> entry = m_texts.find(key);
    if (!entry)
    {
        entry = makeTextEntry(row, leftOut);
        // A failed load is not cached, so the next request tries it again.
        if (!entry)
            return false;
        m_texts.insert(key, entry);
    }
    if (!entry->usable)
        return false;
    if (!entry->survives)
        return true;
    // The text is shared with the cache and not copied; it stays valid for the caller even if the
    // cache drops the entry.
    out.stored = entry->text;
    if (entry->hasVideoStream)
    {
        int number = 0;
        const auto add = [&](const Subtitles::SubtitleReference& reference) {
            Json::Value json;
            JsonSerializer::serializeStream(*referenceStream(reference, number++), json, nullptr);
            // The comma comes first so that each stream can follow an existing array element: two
            // references give ",{...},{...}".
            out.addedStreams += ',';
            out.addedStreams += compactText(json);
        };
        // External files are looked for on each request, since they can change without a new row.
        // The embedded references come from the entry, and follow here to match the numbering of
        // addSubtitleReferences.
        for (const Subtitles::SubtitleReference& reference : externalSubtitles(file))
            add(reference);
        for (const Subtitles::SubtitleReference& reference : entry->embeddedSubtitles)
            add(reference);
    }
    return true;
}

void MediaInfoService::cancelAnalysis(const String& path)
{
    // Counts as one request only; an analysis shared by several callers goes on until each of them
    // has asked.
    m_creator.cancel(path);
}

void MediaInfoService::cancelAnalyses()
{
    m_creator.cancelAll();
}

void MediaInfoService::deleteDatabaseOf()
{
    // Deletes the database of the crash blacklist; the stored media information is not touched
    // here.
    m_creator.blacklist().deleteDatabase();
}

} // namespace Ombrik::Talveen::Model
