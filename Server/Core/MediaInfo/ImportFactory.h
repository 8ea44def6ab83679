#pragma once

#include "Server/Core/Model/MediaInfo.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Model {

// Turns one music file into an audio media-information record from its tags and audio
// headers (TagLib; no audio is decoded). One stateless object per process; calls on
// different threads do not interact.
class ImportFactory
{
public:
    // Throws Poco::NotFoundException "Singleton has already been released!" after the
    // process-wide holder let it go.
    static ImportFactory& instance();

    // The record of type 3 with one audio stream, or null when TagLib cannot open the file or
    // it yields no stream or no "Duration". With importArtwork the embedded picture becomes
    // "Artwork".
    Foundation::AutoPtr<MediaInfo> createMediaInfo(const Foundation::String& path, bool importArtwork) const;
};

} // namespace Ombrik::Talveen::Model
