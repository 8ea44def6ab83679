#pragma once

#include "Server/Core/MediaInfo/Import.h"

namespace TagLib {
namespace ID3v2 {
class Frame;
class Tag;
} // namespace ID3v2
namespace MPEG {
class File;
} // namespace MPEG
} // namespace TagLib

namespace Ombrik::Talveen::Model {

// The importer of MPEG audio files: the ID3v1, ID3v2 and APE tags in that order (a later tag
// wins for the keys they share) and the MPEG audio properties.
class MPEGImport : public Import
{
public:
    MPEGImport(const Foundation::AutoPtr<MediaInfo>& mediaInfo, const TagLib::FileRef& fileRef, bool importArtwork);

    bool canImport() override;
    void import() override;

private:
    void importID3v2Tag(const TagLib::ID3v2::Tag& tag);
    void importID3v2Artwork(const TagLib::ID3v2::Tag& tag);
    // "7/12": the number key 7 and the count key 12; the parts are numbers or 0.
    void importNumberPairFrame(const Foundation::String& text, const char* numberKey, const char* countKey);
    void importAudioProperties();

    // The text of a text, comment or lyrics frame; empty for every other frame.
    static Foundation::String frameText(const TagLib::ID3v2::Frame& frame);

    TagLib::MPEG::File* mpegFile;
};

} // namespace Ombrik::Talveen::Model
