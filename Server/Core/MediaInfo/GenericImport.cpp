#include "Server/Core/MediaInfo/GenericImport.h"

#include "Server/Core/Model/MediaInfoKeys.h"

#include <taglib/audioproperties.h>
#include <taglib/tag.h>

namespace Ombrik::Talveen::Model {

GenericImport::GenericImport(const Foundation::AutoPtr<MediaInfo>& mediaInfo, const TagLib::FileRef& fileRef)
    : Import(mediaInfo, fileRef, false)
{
}

bool GenericImport::canImport()
{
    return true;
}

void GenericImport::import()
{
    if (const TagLib::Tag* tag = fileRef.tag())
        importTag(*tag);
    const TagLib::AudioProperties* properties = fileRef.audioProperties();
    if (!properties)
        return;

    Foundation::AutoPtr<MediaInfo::Stream> stream(new MediaInfo::Stream(MediaInfo::eAudioStream, "audio"));
    if (properties->lengthInSeconds() > 0)
        mediaInfo->setProperty(MediaInfoKeys::Duration, Value(properties->lengthInSeconds()));
    if (properties->sampleRate() > 0)
        stream->setProperty(MediaInfoKeys::SampleRate, Value(properties->sampleRate()));
    if (properties->channels() > 0)
        stream->setProperty(MediaInfoKeys::Channels, Value(properties->channels()));
    if (properties->bitrate() > 0)
        stream->setProperty(MediaInfoKeys::NominalBitrate, Value(properties->bitrate()));
    mediaInfo->addStream(stream);
}

} // namespace Ombrik::Talveen::Model
