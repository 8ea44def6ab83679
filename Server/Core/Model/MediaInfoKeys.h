/*
 * Gives the code that sets properties and the code that reads them one spelling for each key. The
 * constants fall into four groups: keys with a display place, keys shown behind them, index keys
 * computed on request, and row names used by the store. The ranks of displayOrder follow the
 * declaration order of the first group, so a key added there needs an entry in its table. The
 * constants are pointers, so keys must be compared as strings, not with == on the pointers.
 */
#pragma once

#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Model {

// The property keys of media information and its streams. Keys are case-sensitive; a key's
// value kind is fixed by the code that sets it, so readers that depend on it test it first.
namespace MediaInfoKeys {

// In their display order (0 to 61).
inline constexpr const char* MimeType = "MimeType";
inline constexpr const char* CodecDescription = "CodecDescription";
inline constexpr const char* CodecDescriptionShort = "CodecDescriptionShort";
inline constexpr const char* Caps = "Caps";
inline constexpr const char* LanguageCode = "LanguageCode";
inline constexpr const char* LanguageName = "LanguageName";
inline constexpr const char* MaxBitrate = "MaxBitrate";
inline constexpr const char* MinBitrate = "MinBitrate";
inline constexpr const char* Bitrate = "Bitrate";
inline constexpr const char* NominalBitrate = "NominalBitrate";
// Present on every stream once computeStreamBitrates has run, so finding the key doesn't prove a
// known bitrate; a subtitle stream, for example, gets 0.
inline constexpr const char* AverageBitrate = "AverageBitrate";
inline constexpr const char* Encoder = "Encoder";
inline constexpr const char* Width = "Width";
inline constexpr const char* Height = "Height";
inline constexpr const char* PixelAspectRatio = "PixelAspectRatio";
inline constexpr const char* Framerate = "Framerate";
inline constexpr const char* Interlace = "Interlace";
inline constexpr const char* Level = "Level";
inline constexpr const char* Profile = "Profile";
inline constexpr const char* MpegVersion = "MpegVersion";
inline constexpr const char* DivXVersion = "DivXVersion";
inline constexpr const char* Channels = "Channels";
inline constexpr const char* SampleRate = "SampleRate";
inline constexpr const char* Mpeg1Layer = "Mpeg1Layer";
inline constexpr const char* SubtitleReference = "SubtitleReference";
inline constexpr const char* External = "External";
// isEncrypted accepts only a value of boolean kind, so a number 1 or the text "true" stored here
// reads as not encrypted.
inline constexpr const char* Encrypted = "Encrypted";
inline constexpr const char* FormatDescription = "FormatDescription";
inline constexpr const char* FormatDescriptionShort = "FormatDescriptionShort";
// getDuration reads only a number here: the text "90" gives 0, the same result as a missing key.
inline constexpr const char* Duration = "Duration";
// A property, separate from the name that Stream::getName returns, which is a member of the stream
// and is what getStreamByName looks for.
inline constexpr const char* Name = "Name";
inline constexpr const char* GuessedName = "GuessedName";
inline constexpr const char* GuessedYear = "GuessedYear";
inline constexpr const char* Artist = "Artist";
inline constexpr const char* AlbumArtist = "AlbumArtist";
inline constexpr const char* Album = "Album";
inline constexpr const char* NameSort = "NameSort";
inline constexpr const char* ArtistSort = "ArtistSort";
inline constexpr const char* AlbumArtistSort = "AlbumArtistSort";
inline constexpr const char* AlbumSort = "AlbumSort";
inline constexpr const char* Composer = "Composer";
inline constexpr const char* ComposerSort = "ComposerSort";
inline constexpr const char* TrackNumber = "TrackNumber";
inline constexpr const char* TrackCount = "TrackCount";
inline constexpr const char* AlbumVolumeNumber = "AlbumVolumeNumber";
inline constexpr const char* AlbumVolumeCount = "AlbumVolumeCount";
inline constexpr const char* Genre = "Genre";
inline constexpr const char* ShowName = "ShowName";
inline constexpr const char* ShowNameSort = "ShowNameSort";
inline constexpr const char* GuessedShowName = "GuessedShowName";
inline constexpr const char* ShowEpisodeNumber = "ShowEpisodeNumber";
inline constexpr const char* ShowSeasonNumber = "ShowSeasonNumber";
inline constexpr const char* Year = "Year";
inline constexpr const char* Date = "Date";
inline constexpr const char* Timestamp = "Timestamp";
inline constexpr const char* Copyright = "Copyright";
inline constexpr const char* Comment = "Comment";
inline constexpr const char* Description = "Description";
inline constexpr const char* Lyrics = "Lyrics";
inline constexpr const char* Artwork = "Artwork";
inline constexpr const char* Gapless = "Gapless";
inline constexpr const char* Snapshot = "Snapshot";

// Shown after the ordered keys, by name.
inline constexpr const char* NumRefFrames = "NumRefFrames";
inline constexpr const char* ArtworkHash = "ArtworkHash";
inline constexpr const char* SnapshotHash = "SnapshotHash";
inline constexpr const char* DataDelay = "DataDelay";
inline constexpr const char* IDRFramePresent = "IDRFramePresent";
inline constexpr const char* PAFF = "PAFF";
// May sit on the file or on a single stream; hasMissingPlugin looks at both, so clearing it in one
// place may leave the answer true.
inline constexpr const char* MissingPlugin = "MissingPlugin";
inline constexpr const char* MissingTimestamps = "MissingTimestamps";
inline constexpr const char* Seekable = "Seekable";

// Index values derived from the properties; never stored as properties.
inline constexpr const char* IDX_Name = "IDX_Name";
// getIndexKeys returns the eight in byte order, from "IDX_Album" to "IDX_Year", so the order of
// declaration here carries no meaning.
inline constexpr const char* IDX_ShowName = "IDX_ShowName";
inline constexpr const char* IDX_ShowSeason = "IDX_ShowSeason";
inline constexpr const char* IDX_Artist = "IDX_Artist";
inline constexpr const char* IDX_Album = "IDX_Album";
inline constexpr const char* IDX_AlbumArtist = "IDX_AlbumArtist";
inline constexpr const char* IDX_Genre = "IDX_Genre";
inline constexpr const char* IDX_Year = "IDX_Year";

// Rows that only the media-information store writes and reads.
inline constexpr const char* StreamType = "__stream_type__";
// The double underscores keep it distinct from the property keys above, so its rows can't be taken
// for an ordinary property.
inline constexpr const char* ParsingError = "__parsing_error__";

// The key's place in the display order, 0 to 61; 99 for every other key.
int displayOrder(const Foundation::String& key);

} // namespace MediaInfoKeys

} // namespace Ombrik::Talveen::Model
