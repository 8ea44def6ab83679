/*
 * Moves tag fields and audio properties from TagLib into the media record for the importers
 * derived from it. TagLib reports missing values as empty text or zero, and these are left out, so
 * a key that is present carries a real value. Artwork is not copied here; importers only ask
 * whether a picture's size is allowed.
 */
#include "Server/Core/MediaInfo/Import.h"

#include "Server/Core/Logging/EscapedText.h"
#include "Server/Core/Model/MediaInfoKeys.h"

#include <taglib/tag.h>
#include <taglib/tfile.h>
#include <taglib/tstring.h>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Model::Import, "core.tagImport")

namespace Ombrik::Talveen::Model {

namespace {

void setText(MediaInfo& mediaInfo, const char* key, const Foundation::String& text)
{
    // Skipping empty text also keeps a value that was set earlier from being overwritten with
    // nothing.
    if (!text.isEmpty())
        mediaInfo.setProperty(key, Value(text));
}

void setNumber(MediaInfo& mediaInfo, const char* key, unsigned int number)
{
    if (number != 0)
        mediaInfo.setProperty(key, Value(static_cast<double>(number)));
}

} // namespace

Import::Import(const Foundation::AutoPtr<MediaInfo>& mediaInfo, const TagLib::FileRef& fileRef, bool importArtwork)
    : fileRef(fileRef), mediaInfo(mediaInfo), importArtwork(importArtwork)
{
}

void Import::copyAudioProperties(const TagLib::AudioProperties& properties, MediaInfo::Stream& stream)
{
    // TagLib gives whole seconds, rounded down, so a clip of 0.6 s reports 0 and gets no duration.
    if (properties.lengthInSeconds() > 0)
        mediaInfo->setProperty(MediaInfoKeys::Duration, Value(properties.lengthInSeconds()));
    if (properties.sampleRate() > 0)
        stream.setProperty(MediaInfoKeys::SampleRate, Value(properties.sampleRate()));
    if (properties.channels() > 0)
        stream.setProperty(MediaInfoKeys::Channels, Value(properties.channels()));
    if (properties.bitrate() > 0)
        stream.setProperty(MediaInfoKeys::NominalBitrate, Value(properties.bitrate()));
}

void Import::importTag(const TagLib::Tag& tag)
{
    setText(*mediaInfo, MediaInfoKeys::Name, utf8(tag.title()));
    setText(*mediaInfo, MediaInfoKeys::Artist, utf8(tag.artist()));
    setText(*mediaInfo, MediaInfoKeys::Album, utf8(tag.album()));
    setText(*mediaInfo, MediaInfoKeys::Comment, utf8(tag.comment()));
    setText(*mediaInfo, MediaInfoKeys::Genre, utf8(tag.genre()));
    setNumber(*mediaInfo, MediaInfoKeys::Year, tag.year());
    setNumber(*mediaInfo, MediaInfoKeys::TrackNumber, tag.track());
}

Foundation::String Import::utf8(const TagLib::String& text)
{
    // The argument true asks for UTF-8; without it TagLib would return Latin-1 and lose other
    // characters.
    return Foundation::String(text.to8Bit(true));
}

bool Import::acceptArtworkSize(std::size_t size)
{
    // The limit itself is allowed: 16777216 bytes pass, one more is refused.
    if (size <= kMaxArtworkSize)
        return true;
    // Only the log line is limited to one; further pictures above the limit are still refused,
    // silently.
    if (!artworkRefusalLogged)
    {
        artworkRefusalLogged = true;
        const TagLib::File* file = fileRef.file();
        const std::string path = file ? std::string(file->name()) : std::string();
        // The path is escaped because file names may contain control characters, which would
        // otherwise end up in the log.
        OMBRIK_LOG(Warning, "Artwork of %zu bytes not imported from %s (the limit is %zu bytes)", size,
                   Logging::escapeControlCharacters(path).c_str(), kMaxArtworkSize);
    }
    return false;
}

} // namespace Ombrik::Talveen::Model
