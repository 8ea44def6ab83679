/*
 * Ranks property keys for display by looking the key's text up in one fixed table. Listed keys get
 * consecutive places, and the rest share a single place behind them, so a caller that sorts by
 * this rank needs a second criterion, such as the name, to separate equal ranks.
 */
#include "Server/Core/Model/MediaInfoKeys.h"

#include <map>
#include <string>

namespace Ombrik::Talveen::Model::MediaInfoKeys {

int displayOrder(const Foundation::String& key)
{
    // Built on the first call and only read afterwards; C++ makes that initialisation thread-safe,
    // so concurrent callers need no lock. The keys are std::string because a map of const char*
    // would compare addresses, not text.
    static const std::map<std::string, int> orders = {
        {MimeType, 0},
        {CodecDescription, 1},
        {CodecDescriptionShort, 2},
        {Caps, 3},
        {LanguageCode, 4},
        {LanguageName, 5},
        {MaxBitrate, 6},
        {MinBitrate, 7},
        {Bitrate, 8},
        {NominalBitrate, 9},
        {AverageBitrate, 10},
        {Encoder, 11},
        {Width, 12},
        {Height, 13},
        {PixelAspectRatio, 14},
        {Framerate, 15},
        {Interlace, 16},
        {Level, 17},
        {Profile, 18},
        {MpegVersion, 19},
        {DivXVersion, 20},
        {Channels, 21},
        {SampleRate, 22},
        {Mpeg1Layer, 23},
        {SubtitleReference, 24},
        {External, 25},
        {Encrypted, 26},
        {FormatDescription, 27},
        {FormatDescriptionShort, 28},
        {Duration, 29},
        {Name, 30},
        {GuessedName, 31},
        {GuessedYear, 32},
        {Artist, 33},
        {AlbumArtist, 34},
        {Album, 35},
        {NameSort, 36},
        {ArtistSort, 37},
        {AlbumArtistSort, 38},
        {AlbumSort, 39},
        {Composer, 40},
        {ComposerSort, 41},
        {TrackNumber, 42},
        {TrackCount, 43},
        {AlbumVolumeNumber, 44},
        {AlbumVolumeCount, 45},
        {Genre, 46},
        {ShowName, 47},
        {ShowNameSort, 48},
        {GuessedShowName, 49},
        {ShowEpisodeNumber, 50},
        {ShowSeasonNumber, 51},
        {Year, 52},
        {Date, 53},
        {Timestamp, 54},
        {Copyright, 55},
        {Comment, 56},
        {Description, 57},
        {Lyrics, 58},
        {Artwork, 59},
        {Gapless, 60},
        {Snapshot, 61},
    };
    const auto it = orders.find(key.str());
    // The match is exact, so "DataDelay" and a misspelt "mimetype" both land behind "Snapshot".
    return it == orders.end() ? 99 : it->second;
}

} // namespace Ombrik::Talveen::Model::MediaInfoKeys
