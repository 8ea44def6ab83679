/*
 * Matches a client's subtitle choice against the references stored as text in the item's subtitle
 * streams, and returns the server's own parsed object instead of the client's.
 */
#include "Server/Core/MediaInfo/ListedSubtitleReference.h"

#include "Server/Core/Model/MediaInfoKeys.h"

namespace Ombrik::Talveen::Model {

using Subtitles::SubtitleReference;

SubtitleReference listedSubtitleReference(const SubtitleReference& fromClient, const MediaInfo* mediaInfo)
{
    if (mediaInfo) {
        for (const auto& stream : mediaInfo->getStreams(MediaInfo::eSubtitleReferenceStream)) {
            SubtitleReference listed;
            // A stream whose text does not parse is skipped, and the search goes on with the next
            // one.
            if (!listed.deserialize(stream->getProperty(MediaInfoKeys::SubtitleReference, Value::empty()).stringValue()))
                continue;
            if (listed == fromClient)
                return listed;
        }
    }
    return SubtitleReference();
}

} // namespace Ombrik::Talveen::Model
