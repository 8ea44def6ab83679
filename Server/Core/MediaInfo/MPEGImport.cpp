/*
 * Fills a media-information record from an MPEG audio file. Up to three tags are applied one after
 * another to the same keys, then the audio properties add one stream. The ID3v2 tag gets its own
 * path, which goes through a table of frame ids, number pairs, year, genre and picture; the other
 * two go through the shared importTag. Within ID3v2, empty texts are skipped, so they do not wipe
 * out what the ID3v1 tag supplied.
 */
#include "Server/Core/MediaInfo/MPEGImport.h"

#include "Server/Core/Model/MediaInfoKeys.h"
#include "Server/Foundation/Buffer.h"

#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/mpegproperties.h>
#include <taglib/textidentificationframe.h>
#include <taglib/unsynchronizedlyricsframe.h>

namespace Ombrik::Talveen::Model {

namespace {

using TagLib::ID3v2::AttachedPictureFrame;

// The frames of one id in file order; null when the tag has none.
const TagLib::ID3v2::FrameList* framesOf(const TagLib::ID3v2::Tag& tag, const char* id)
{
    const TagLib::ID3v2::FrameListMap& frames = tag.frameListMap();
    const auto found = frames.find(TagLib::ByteVector(id));
    // An empty list is treated like a missing one, so callers may use front on any result that is
    // not null.
    if (found == frames.end() || found->second.isEmpty())
        return nullptr;
    return &found->second;
}

// The first picture frame of that type among the frames; any type when type is negative.
const AttachedPictureFrame* pictureOfType(const TagLib::ID3v2::FrameList& frames, int type)
{
    for (const TagLib::ID3v2::Frame* frame : frames)
    {
        // The cast filters out frames that carry the picture id but that TagLib did not parse as
        // pictures.
        const auto* picture = dynamic_cast<const AttachedPictureFrame*>(frame);
        if (picture && (type < 0 || picture->type() == type))
            return picture;
    }
    return nullptr;
}

// Pairs a frame id with the key that receives its text. Comment and lyrics frames fit in too,
// because frameText reads all three frame classes.
struct TextFrame
{
    const char* id;
    const char* key;
};

// Frame ids and their keys, in the order they are applied.
constexpr TextFrame kTextFrames[] = {
    {"TALB", MediaInfoKeys::Album},           {"TCOM", MediaInfoKeys::Composer},
    {"TIT2", MediaInfoKeys::Name},            {"TIT3", MediaInfoKeys::Description},
    {"TPE1", MediaInfoKeys::Artist},          {"TPE2", MediaInfoKeys::AlbumArtist},
    {"TSO2", MediaInfoKeys::AlbumArtistSort}, {"TSOA", MediaInfoKeys::AlbumSort},
    {"TSOC", MediaInfoKeys::ComposerSort},    {"TSOP", MediaInfoKeys::ArtistSort},
    {"TSOT", MediaInfoKeys::NameSort},        {"COMM", MediaInfoKeys::Comment},
    {"USLT", MediaInfoKeys::Lyrics},
};

} // namespace

MPEGImport::MPEGImport(const Foundation::AutoPtr<MediaInfo>& mediaInfo, const TagLib::FileRef& fileRef,
                       bool importArtwork)
    : Import(mediaInfo, fileRef, importArtwork), mpegFile(dynamic_cast<TagLib::MPEG::File*>(fileRef.file()))
{
}

bool MPEGImport::canImport()
{
    return mpegFile != nullptr;
}

// Needs a true result from canImport first, since mpegFile is used here without another check.
void MPEGImport::import()
{
    if (mpegFile->hasID3v1Tag())
    {
        // The argument false tells TagLib not to create a missing tag, so reading leaves the file
        // object's tags as they are.
        if (const TagLib::ID3v1::Tag* tag = mpegFile->ID3v1Tag(false))
            importTag(*tag);
    }
    if (mpegFile->hasID3v2Tag())
    {
        if (const TagLib::ID3v2::Tag* tag = mpegFile->ID3v2Tag(false))
            importID3v2Tag(*tag);
    }
    if (mpegFile->hasAPETag())
    {
        if (const TagLib::APE::Tag* tag = mpegFile->APETag(false))
            importTag(*tag);
    }
    importAudioProperties();
    // Set here and not with the stream's properties, so the record has its type even when TagLib
    // supplies no audio properties.
    mediaInfo->setProperty(MediaInfoKeys::MimeType, Value("audio/mpeg"));
}

void MPEGImport::importID3v2Tag(const TagLib::ID3v2::Tag& tag)
{
    for (const TextFrame& entry : kTextFrames)
    {
        if (const TagLib::ID3v2::FrameList* frames = framesOf(tag, entry.id))
        {
            // Only the first frame of each id counts; further comments or lyrics, for instance in
            // other languages, are ignored.
            const Foundation::String text = frameText(*frames->front());
            if (!text.isEmpty())
                mediaInfo->setProperty(entry.key, Value(text));
        }
    }
    if (const TagLib::ID3v2::FrameList* frames = framesOf(tag, "TRCK"))
        importNumberPairFrame(frameText(*frames->front()), MediaInfoKeys::TrackNumber, MediaInfoKeys::TrackCount);
    if (const TagLib::ID3v2::FrameList* frames = framesOf(tag, "TPOS"))
        importNumberPairFrame(frameText(*frames->front()), MediaInfoKeys::AlbumVolumeNumber,
                              MediaInfoKeys::AlbumVolumeCount);
    // TagLib reports 0 when there is no year, and then an earlier tag's year stays.
    if (const unsigned int year = tag.year())
        mediaInfo->setProperty(MediaInfoKeys::Year, Value(static_cast<double>(year)));
    // Asked of the tag and not read from the frame, because TagLib turns numeric genre codes into
    // names.
    const Foundation::String genre = utf8(tag.genre());
    if (!genre.isEmpty())
        mediaInfo->setProperty(MediaInfoKeys::Genre, Value(genre));
    if (importArtwork)
        importID3v2Artwork(tag);
}

// Picks one picture by falling preference: media, front cover, illustration, then the first of
// whatever type. A file with a back cover followed by a front cover thus gives the front cover,
// and one with only a back cover gives that.
void MPEGImport::importID3v2Artwork(const TagLib::ID3v2::Tag& tag)
{
    const TagLib::ID3v2::FrameList* frames = framesOf(tag, "APIC");
    if (!frames)
        return;
    const AttachedPictureFrame* picture = pictureOfType(*frames, AttachedPictureFrame::Media);
    if (!picture)
        picture = pictureOfType(*frames, AttachedPictureFrame::FrontCover);
    if (!picture)
        picture = pictureOfType(*frames, AttachedPictureFrame::Illustration);
    if (!picture)
        picture = pictureOfType(*frames, -1);
    if (!picture)
        return;
    // This local vector owns the bytes that data points to, so it must live until the buffer has
    // been built.
    const TagLib::ByteVector bytes = picture->picture();
    // A refused size ends the search; no other picture is tried.
    if (!acceptArtworkSize(bytes.size()))
        return;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const Foundation::Buffer buffer = Foundation::Buffer::fromRange(data, data + bytes.size());
    mediaInfo->setProperty(MediaInfoKeys::Artwork, Value(buffer, utf8(picture->mimeType())));
    // Computed from the same buffer as the artwork, so the picture and its hash are set together
    // or not at all.
    mediaInfo->setProperty(MediaInfoKeys::ArtworkHash, Value(buffer.sha1Hex()));
}

void MPEGImport::importNumberPairFrame(const Foundation::String& text, const char* numberKey, const char* countKey)
{
    // An empty frame leaves both keys as an earlier tag set them.
    if (text.isEmpty())
        return;
    const Foundation::Vector<Foundation::String> parts = text.split('/');
    if (parts.size() >= 1)
        mediaInfo->setProperty(numberKey, Value(parts[0].toInt(0)));
    // The count is optional: "7" sets only the number key and leaves the count key untouched.
    if (parts.size() >= 2)
        mediaInfo->setProperty(countKey, Value(parts[1].toInt(0)));
}

void MPEGImport::importAudioProperties()
{
    Foundation::AutoPtr<MediaInfo::Stream> stream(new MediaInfo::Stream(MediaInfo::eAudioStream, "audio"));
    if (const TagLib::MPEG::Properties* properties = mpegFile->audioProperties())
    {
        copyAudioProperties(*properties, *stream);
        const Foundation::String layer = Foundation::String::fromNumber(properties->layer());
        // Layer 3 gives "MP3" here and "MPEG-1 Layer 3" as the codec description.
        const Foundation::String format = Foundation::String("MP") + layer;
        stream->setProperty(MediaInfoKeys::MimeType, Value("audio/mpeg"));
        stream->setProperty(MediaInfoKeys::CodecDescription, Value(Foundation::String("MPEG-1 Layer ") + layer));
        stream->setProperty(MediaInfoKeys::FormatDescription, Value(format));
        stream->setProperty(MediaInfoKeys::FormatDescriptionShort, Value(format));
        mediaInfo->setProperty(MediaInfoKeys::FormatDescription, Value(format));
    }
    // Added even without audio properties; the stream then carries none of the values above.
    mediaInfo->addStream(stream);
}

// The three classes are tried by cast because each offers its text through its own type. An
// unknown frame gives an empty string, which the callers treat as nothing to import.
Foundation::String MPEGImport::frameText(const TagLib::ID3v2::Frame& frame)
{
    if (const auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(&frame))
        return utf8(text->toString());
    if (const auto* comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(&frame))
        return utf8(comment->text());
    if (const auto* lyrics = dynamic_cast<const TagLib::ID3v2::UnsynchronizedLyricsFrame*>(&frame))
        return utf8(lyrics->toString());
    return Foundation::String();
}

} // namespace Ombrik::Talveen::Model
