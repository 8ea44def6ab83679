/*
 * Copies the items of an MP4 tag and the MP4 audio properties into a media-information record. A
 * table maps item names to keys and value kinds, and importItem converts each item found according
 * to its kind. The audio properties then give the duration and one audio stream. Both halves
 * describe the codec, which is decided by a single cached look into the file's atom tree. The
 * TagLib pointers belong to the opened file, so an importer must not outlive it.
 */
#include "Server/Core/MediaInfo/MP4Import.h"

#include "Server/Core/Model/MediaInfoKeys.h"
#include "Server/Foundation/Buffer.h"

#include <taglib/mp4atom.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4item.h>
#include <taglib/mp4properties.h>
#include <taglib/mp4tag.h>

namespace Ombrik::Talveen::Model {

namespace {

// One mapping from an MP4 item to a record key; kind selects the TagLib accessor that importItem
// uses.
struct ItemRow
{
    const char* name; // Latin-1: "\xA9" is ©
    const char* key;
    MP4Import::ItemKind kind;
};

// Some names are split into two literals because a hex escape takes in every hex digit that
// follows. In "\xA9" "alb" the letter a would otherwise become part of the escape, while the n of
// "\xA9nam" ends it by itself.
constexpr ItemRow kItems[] = {
    {"\xA9nam", MediaInfoKeys::Name, MP4Import::eStringItem},
    {"\xA9" "alb", MediaInfoKeys::Album, MP4Import::eStringItem},
    {"\xA9" "ART", MediaInfoKeys::Artist, MP4Import::eStringItem},
    {"aART", MediaInfoKeys::AlbumArtist, MP4Import::eStringItem},
    {"sonm", MediaInfoKeys::NameSort, MP4Import::eStringItem},
    {"soal", MediaInfoKeys::AlbumSort, MP4Import::eStringItem},
    {"soar", MediaInfoKeys::ArtistSort, MP4Import::eStringItem},
    {"soaa", MediaInfoKeys::AlbumArtistSort, MP4Import::eStringItem},
    {"\xA9wrt", MediaInfoKeys::Composer, MP4Import::eStringItem},
    {"soco", MediaInfoKeys::ComposerSort, MP4Import::eStringItem},
    {"disk", MediaInfoKeys::AlbumVolumeNumber, MP4Import::eIntegerPairItem},
    {"trkn", MediaInfoKeys::TrackNumber, MP4Import::eIntegerPairItem},
    {"tvsh", MediaInfoKeys::ShowName, MP4Import::eStringItem},
    {"sosn", MediaInfoKeys::ShowNameSort, MP4Import::eStringItem},
    // Integer items in TagLib 1.13: their string lists are empty, so the values stay empty.
    {"tvsn", MediaInfoKeys::ShowSeasonNumber, MP4Import::eStringItem},
    {"tves", MediaInfoKeys::ShowEpisodeNumber, MP4Import::eStringItem},
    {"covr", MediaInfoKeys::Artwork, MP4Import::eCoverItem},
    {"pgap", MediaInfoKeys::Gapless, MP4Import::eBoolItem},
    {"desc", MediaInfoKeys::Description, MP4Import::eStringItem},
    {"\xA9lyr", MediaInfoKeys::Lyrics, MP4Import::eStringItem},
    {"cprt", MediaInfoKeys::Copyright, MP4Import::eStringItem},
    {"\xA9gen", MediaInfoKeys::Genre, MP4Import::eStringItem},
    {"\xA9" "day", MediaInfoKeys::Year, MP4Import::eStringItem},
};

// An unlisted format gives an empty type; the picture itself is still stored.
Foundation::String coverMimeType(TagLib::MP4::CoverArt::Format format)
{
    switch (format)
    {
    case TagLib::MP4::CoverArt::JPEG:
        return "image/jpeg";
    case TagLib::MP4::CoverArt::PNG:
        return "image/png";
    case TagLib::MP4::CoverArt::GIF:
        return "image/gif";
    case TagLib::MP4::CoverArt::BMP:
        return "image/bmp";
    default:
        return Foundation::String();
    }
}

} // namespace

MP4Import::MP4Import(const Foundation::AutoPtr<MediaInfo>& mediaInfo, const TagLib::FileRef& fileRef,
                     bool importArtwork)
    : Import(mediaInfo, fileRef, importArtwork),
      mp4Properties(dynamic_cast<TagLib::MP4::Properties*>(fileRef.audioProperties())),
      mp4Tag(dynamic_cast<TagLib::MP4::Tag*>(fileRef.tag()))
{
}

// Either cast in the constructor gives null when the file is of another kind, and the import needs
// both objects.
bool MP4Import::canImport()
{
    return mp4Properties && mp4Tag;
}

void MP4Import::import()
{
    if (!canImport())
        return;
    importTags();
    importAudioProperties();
}

void MP4Import::importTags()
{
    mediaInfo->setProperty(MediaInfoKeys::FormatDescription, Value(codecDescription()));
    mediaInfo->setProperty(MediaInfoKeys::FormatDescriptionShort, Value("M4A"));

    const TagLib::MP4::ItemMap& items = mp4Tag->itemMap();
    for (const ItemRow& row : kItems)
    {
        // Skipped before the lookup, so unwanted pictures are never copied out of the tag.
        if (row.kind == eCoverItem && !importArtwork)
            continue;
        // Latin-1 turns the single byte A9 into the character U+00A9, the form in which TagLib
        // keys its item map. Reading the name as UTF-8 would not match.
        const auto found = items.find(TagLib::String(row.name, TagLib::String::Latin1));
        if (found != items.end())
            importItem(found->second, row.key, row.kind);
    }

    // The table stores the date as text, and this step reduces it to a number: "2011-05-03" is cut
    // to "2011" and becomes 2011. It must follow the loop that fills the key, and it leaves a
    // value that is not a string alone.
    if (mediaInfo->hasPropertyOfType(MediaInfoKeys::Year, Value::eString))
    {
        const Foundation::String text = mediaInfo->getProperty(MediaInfoKeys::Year, Value::empty()).stringValue();
        mediaInfo->removeProperty(MediaInfoKeys::Year);
        mediaInfo->setProperty(MediaInfoKeys::Year, Value(text.substr(0, 4).toInt(0)));
    }
}

void MP4Import::importItem(const TagLib::MP4::Item& item, const char* key, ItemKind kind)
{
    switch (kind)
    {
    case eStringItem:
    {
        const TagLib::StringList strings = item.toStringList();
        // Only the first string of a multi-value item is kept. An empty list still sets the key,
        // with a default Value.
        mediaInfo->setProperty(key, strings.isEmpty() ? Value() : Value(utf8(strings.front())));
        break;
    }
    case eIntegerPairItem:
        // Only the first number is kept: track 3 of 12 is stored as 3 and the total is dropped.
        mediaInfo->setProperty(key, Value(item.toIntPair().first));
        break;
    case eBoolItem:
        mediaInfo->setProperty(key, Value(item.toBool()));
        break;
    case eCoverItem:
    {
        const TagLib::MP4::CoverArtList covers = item.toCoverArtList();
        if (covers.isEmpty())
        {
            mediaInfo->setProperty(key, Value());
            break;
        }
        // A reference into the local list, which therefore has to stay alive until the picture has
        // been copied. Only the first cover is used.
        const TagLib::MP4::CoverArt& cover = covers.front();
        const TagLib::ByteVector bytes = cover.data();
        // A picture of a refused size leaves the key unset, unlike an empty cover list, which sets
        // a default Value.
        if (!acceptArtworkSize(bytes.size()))
            break;
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        mediaInfo->setProperty(key, Value(Foundation::Buffer::fromRange(data, data + bytes.size()),
                                          coverMimeType(cover.format())));
        break;
    }
    }
}

void MP4Import::importAudioProperties()
{
    // Written only when true, so a missing key stands for a file that is not encrypted.
    if (mp4Properties->isEncrypted())
        mediaInfo->setProperty(MediaInfoKeys::Encrypted, Value(true));
    // Whole seconds. ImportFactory drops a record that has no duration.
    mediaInfo->setProperty(MediaInfoKeys::Duration, Value(mp4Properties->lengthInSeconds()));

    Foundation::AutoPtr<MediaInfo::Stream> stream(new MediaInfo::Stream(MediaInfo::eAudioStream, "audio_0"));
    stream->setProperty(MediaInfoKeys::SampleRate, Value(mp4Properties->sampleRate()));
    stream->setProperty(MediaInfoKeys::Channels, Value(mp4Properties->channels()));
    stream->setProperty(MediaInfoKeys::NominalBitrate, Value(mp4Properties->bitrate()));
    stream->setProperty(MediaInfoKeys::CodecDescription, Value(codecDescription()));
    stream->setProperty(MediaInfoKeys::MimeType, Value(isAppleLossless() ? "audio/x-alac" : "audio/mpeg"));
    mediaInfo->addStream(stream);
}

bool MP4Import::isAppleLossless()
{
    // A negative value means not looked up yet; 0 and 1 are the cached answers. Storing 0 first
    // makes a file without the expected atoms count as not lossless, and keeps later calls from
    // reading the tree again.
    if (appleLossless < 0)
    {
        appleLossless = 0;
        if (TagLib::File* file = fileRef.file())
        {
            TagLib::MP4::Atoms atoms(file);
            // The path has seven levels and TagLib's find takes at most four names, so it is
            // walked in two steps. The atoms found belong to the local tree and must not be kept
            // beyond this block.
            if (TagLib::MP4::Atom* media = atoms.find("moov", "trak", "mdia", "minf"))
                appleLossless = media->find("stbl", "stsd", "alac") ? 1 : 0;
        }
    }
    return appleLossless == 1;
}

// Every file without an "alac" entry is described as AAC.
Foundation::String MP4Import::codecDescription()
{
    return isAppleLossless() ? "MPEG-4 Apple Lossless" : "MPEG-4 AAC";
}

} // namespace Ombrik::Talveen::Model
