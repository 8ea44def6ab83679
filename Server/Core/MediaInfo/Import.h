#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Model/MediaInfo.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/String.h"

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>

#include <cstddef>

namespace TagLib {
class String;
class Tag;
} // namespace TagLib

namespace Ombrik::Talveen::Model {

// Base of the importers that fill one media-information record from a file that TagLib
// opened. Importers live on the stack of ImportFactory::createMediaInfo only, so the base
// needs no virtual destructor.
class Import
{
public:
    Import(const Foundation::AutoPtr<MediaInfo>& mediaInfo, const TagLib::FileRef& fileRef, bool importArtwork);
    Import(const Import&) = delete;
    Import& operator=(const Import&) = delete;

    OMBRIK_DECLARE_LOGGER();

    // Whether this importer understands the opened file.
    virtual bool canImport() = 0;
    // Fills the record.
    virtual void import() = 0;

    // Embedded pictures above this size are not copied into the record: TagLib already holds
    // the whole frame while the file is open, and a record keeps its copy for much longer.
    static constexpr std::size_t kMaxArtworkSize = 16 * 1024 * 1024;

protected:
    ~Import() = default;

    // Title, artist, album, comment, genre, year and track of a tag, each when set.
    void importTag(const TagLib::Tag& tag);
    // The record's duration and the stream's sample rate, channels and nominal bit rate, each
    // when known.
    void copyAudioProperties(const TagLib::AudioProperties& properties, MediaInfo::Stream& stream);

    // TagLib's text as UTF-8.
    static Foundation::String utf8(const TagLib::String& text);
    // Whether a picture of that size may be copied; logs the refusal once per import.
    bool acceptArtworkSize(std::size_t size);

    TagLib::FileRef fileRef;
    Foundation::AutoPtr<MediaInfo> mediaInfo;
    bool importArtwork;

private:
    bool artworkRefusalLogged = false;
};

} // namespace Ombrik::Talveen::Model
