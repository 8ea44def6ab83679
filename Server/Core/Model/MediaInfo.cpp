/*
 * Holds the streams, properties and parsing errors of a piece of media and answers questions about
 * them, such as its duration, the delay of its video and the codecs it lacks. Adding and removing
 * streams also maintains each stream's link to its parent. Lookups walk the list in insertion
 * order, so the first match wins. The text about missing codecs draws on two hooks shared by all
 * instances, with a fixed name to fall back on.
 */
#include "Server/Core/Model/MediaInfo.h"

#include "Server/Core/Model/MediaInfoKeys.h"

#include <Poco/Exception.h>

#include <atomic>

namespace Ombrik::Talveen::Model {

using Foundation::AutoPtr;
using Foundation::Set;
using Foundation::String;

namespace {

// Set once at start-up by the transcoding library; constant-initialised, so a hook set by
// another file's static initialiser is never overwritten.
std::atomic<String (*)()> displayNameHook{nullptr};
// While this is null, getMissingCodecMessage builds its text without reporting the codecs.
std::atomic<void (*)(const String&)> reportHook{nullptr};

// InfoUtil's display name, for programs without the transcoding library.
const char* const kDefaultDisplayName = "Myrtask Server";

// The type is checked first, so a missing property or one of another kind counts as false and
// boolValue is called on a boolean only.
bool isTrue(const PropertyContainer& container, const char* key)
{
    return container.hasPropertyOfType(key, Value::eBoolean) && container.getProperty(key, Value::empty()).boolValue();
}

} // namespace

// The two pointers are stored separately, not as one step. A null member of the hook brings back
// the default: the fixed display name, or no report.
void MediaInfo::setMissingCodecHook(const MissingCodecHook& hook)
{
    displayNameHook.store(hook.displayName);
    reportHook.store(hook.report);
}

MediaInfo::MediaInfo() = default;

MediaInfo::~MediaInfo()
{
    // Streams first, then the properties and the errors, as the members go in that order.
    streams->clear();
}

void MediaInfo::addStream(const AutoPtr<Stream>& stream)
{
    if (!stream)
        throw Poco::NullPointerException();
    // A stream knows one parent, the one it was added to last. It is not taken out of another list
    // that still holds it.
    stream->parent = this;
    streams->push_back(stream);
}

void MediaInfo::removeStream(const AutoPtr<Stream>& stream)
{
    if (!stream)
        throw Poco::NullPointerException();
    stream->parent = static_cast<MediaInfo*>(nullptr);
    // Compares addresses, not names, so an equal-looking stream stays. The loop has to end after
    // the erase, which invalidates the iterator.
    for (auto it = streams->begin(); it != streams->end(); ++it)
    {
        if (it->get() == stream.get())
        {
            streams->erase(it);
            break;
        }
    }
}

MediaInfo::StreamVector MediaInfo::getStreams(int type) const
{
    // The result refers to the same stream objects as this list, in the same order, so changes to
    // a stream show in both.
    StreamVector result;
    for (const auto& stream : streams)
    {
        if (stream && stream->getType() == type)
            result->push_back(stream);
    }
    return result;
}

AutoPtr<MediaInfo::Stream> MediaInfo::getStreamByName(const String& name) const
{
    for (const auto& stream : streams)
    {
        if (stream && stream->getName() == name)
            return stream;
    }
    return AutoPtr<Stream>();
}

// With several video streams the one added first counts, also for getVideoDataDelay.
AutoPtr<MediaInfo::Stream> MediaInfo::getVideoStream() const
{
    for (const auto& stream : streams)
    {
        if (stream && stream->getType() == eVideoStream)
            return stream;
    }
    return AutoPtr<Stream>();
}

double MediaInfo::getVideoDataDelay() const
{
    const AutoPtr<Stream> video = getVideoStream();
    if (!video)
        return 0;
    return video->getProperty(MediaInfoKeys::DataDelay, Value::empty()).numberValue();
}

double MediaInfo::getDuration() const
{
    // A missing duration and one that is not a number both read as 0, which callers cannot tell
    // from a real zero.
    if (!hasPropertyOfType(MediaInfoKeys::Duration, Value::eNumber))
        return 0;
    return getProperty(MediaInfoKeys::Duration, Value::empty()).numberValue();
}

bool MediaInfo::hasMissingPlugin() const
{
    if (isTrue(*this, MediaInfoKeys::MissingPlugin))
        return true;
    for (const auto& stream : streams)
    {
        if (stream && isTrue(*stream, MediaInfoKeys::MissingPlugin))
            return true;
    }
    return false;
}

Foundation::Pick<Set<String>> MediaInfo::getMissingCodecs(const Set<String>& streamNames) const
{
    Set<String> codecs;
    // The container's own entry is added whatever streamNames says; the filter applies to streams
    // only.
    if (isTrue(*this, MediaInfoKeys::MissingPlugin))
        codecs.insert(getProperty(MediaInfoKeys::CodecDescriptionShort, Value::empty()).stringValue());
    for (const auto& stream : streams)
    {
        if (!stream || !isTrue(*stream, MediaInfoKeys::MissingPlugin))
            continue;
        // An empty filter admits all streams. The set merges repeats, so two streams lacking the
        // same codec give one entry.
        if (streamNames.isEmpty() || streamNames.contains(stream->getName()))
            codecs.insert(stream->getProperty(MediaInfoKeys::CodecDescriptionShort, Value::empty()).stringValue());
    }
    return Foundation::Pick<Set<String>>(codecs);
}

String MediaInfo::getMissingCodecMessage(const Set<String>& streamNames) const
{
    std::string text;
    // A plugin missing for the container itself takes precedence: the codecs of the streams are
    // then neither listed nor reported.
    if (isTrue(*this, MediaInfoKeys::MissingPlugin))
    {
        text = "Missing demuxer plugin: " + getProperty(MediaInfoKeys::FormatDescriptionShort, Value::empty()).stringValue().str();
    }
    else
    {
        const Set<String> codecs(getMissingCodecs(streamNames));
        if (!codecs.isEmpty())
        {
            std::string joined;
            for (const auto& codec : codecs)
            {
                if (!joined.empty())
                    joined += ", ";
                joined += codec.str();
            }
            // Loaded once into a local, so that the null check and the call see the same pointer
            // even if the hook is replaced meanwhile.
            String (*displayName)() = displayNameHook.load();
            const std::string name = displayName ? displayName().str() : std::string(kDefaultDisplayName);
            text = name + " is missing codec" + (codecs.size() > 1 ? "s" : "") + ": " + joined + ". Please see " + name
                + " properties, this can most likely be resolved.";
            // A side effect of a const query: each call that finds missing codecs reports them
            // again, as the joined list, for example AAC, H.264.
            if (void (*report)(const String&) = reportHook.load())
                report(String(joined));
        }
    }
    // Errors follow on lines of their own, with the line feed only between entries. With no
    // missing plugin and no errors the text is empty.
    for (const auto& error : parsingErrors)
    {
        if (!text.empty())
            text += "\n";
        text += error.str();
    }
    return String(text);
}

AutoPtr<MediaInfo> MediaInfo::clone() const
{
    // The members are copied by hand, so a new field of MediaInfo has to be added here as well.
    AutoPtr<MediaInfo> copy(new MediaInfo);
    copy->parsingErrors = parsingErrors;
    copy->properties = properties;
    copy->mediaInfoType = mediaInfoType;
    copy->resourceHash = resourceHash;
    copy->transient = transient;
    for (const auto& stream : streams)
    {
        // Each stream is made anew because addStream sets its parent; sharing the objects would
        // point the original's streams at the copy.
        AutoPtr<Stream> streamCopy(new Stream(stream->getType(), stream->getName()));
        streamCopy->properties = stream->properties;
        copy->addStream(streamCopy);
    }
    return copy;
}

MediaInfo::Stream::Stream(std::int32_t type, const String& name) : type(type), name(name) {}

MediaInfo::Stream::Stream(const String& name) : Stream(eUnknownStream, name) {}

MediaInfo::Stream::~Stream() = default;

} // namespace Ombrik::Talveen::Model
