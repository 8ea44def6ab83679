#pragma once

#include "Server/Core/MediaInfo/Import.h"

namespace TagLib {
namespace MP4 {
class Item;
class Properties;
class Tag;
} // namespace MP4
} // namespace TagLib

namespace Ombrik::Talveen::Model {

// The importer of MP4 audio files (M4A with AAC or Apple Lossless): the items of the MP4 tag
// and the MP4 audio properties.
class MP4Import : public Import
{
public:
    MP4Import(const Foundation::AutoPtr<MediaInfo>& mediaInfo, const TagLib::FileRef& fileRef, bool importArtwork);

    bool canImport() override;
    void import() override;

    enum ItemKind
    {
        eStringItem,
        eIntegerPairItem,
        eBoolItem,
        eCoverItem
    };

private:
    void importTags();
    void importItem(const TagLib::MP4::Item& item, const char* key, ItemKind kind);
    void importAudioProperties();

    // Whether the first track's sample description holds an "alac" entry.
    bool isAppleLossless();
    Foundation::String codecDescription();

    TagLib::MP4::Properties* mp4Properties;
    TagLib::MP4::Tag* mp4Tag;
    // Looked up once: the atom tree is read from the file.
    int appleLossless = -1;
};

} // namespace Ombrik::Talveen::Model
