/*
 * Copies what TagLib offers for any format: tag fields go to the record, audio properties to the
 * record and one audio stream. Tag and properties are handled separately, so a file lacking one
 * still yields the other.
 */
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
    // Without properties no stream is added, so the record does not gain an empty one.
    if (!properties)
        return;

    Foundation::AutoPtr<MediaInfo::Stream> stream(new MediaInfo::Stream(MediaInfo::eAudioStream, "audio"));
    copyAudioProperties(*properties, *stream);
    mediaInfo->addStream(stream);
}

} // namespace Ombrik::Talveen::Model
