#pragma once

#include "Server/Core/MediaInfo/Import.h"

namespace Ombrik::Talveen::Model {

// The importer of every kind of file other than MP4 and MPEG audio (FLAC, Ogg, WAV …): the
// generic tag fields and the audio properties, without artwork, MIME type or descriptions.
class GenericImport : public Import
{
public:
    GenericImport(const Foundation::AutoPtr<MediaInfo>& mediaInfo, const TagLib::FileRef& fileRef);

    bool canImport() override;
    void import() override;
};

} // namespace Ombrik::Talveen::Model
