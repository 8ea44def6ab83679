/*
 * Checks how media properties become sortable index values, how bitrates are estimated for single
 * streams, and how properties and streams are printed. Free functions for sort keys are tested
 * first, then the index values that build on the same normalisation. The bitrate tests attach
 * streams to a media info step by step, because an estimate depends on the file's own bitrate and
 * on which other streams are present at the time of the call. The text tests compare the display
 * order with the order of the map.
 */
#include "Server/Core/Model/IndexKeys.h"
#include "Server/Core/Model/MediaInfo.h"
#include "Server/Core/Model/MediaInfoKeys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::Map;
using Ombrik::Foundation::Set;
using Ombrik::Foundation::String;
using Ombrik::Foundation::Vector;
using namespace Ombrik::Talveen::Model;
using Stream = MediaInfo::Stream;

// A key is lower-cased, runs of white space become one space, numbers are padded to six digits,
// and leading articles go when strip is set. "The A Team" loses both articles, but "A The Band"
// loses only the first. An article needs a separator and a following word, so "the " ends as "the"
// and "Theory" stays whole. A leading space survives and keeps the article behind it from being
// stripped.
TEST(SortKeyTest, MakeSortKeyAndPadNumbers)
{
    const struct
    {
        const char* text;
        bool strip;
        const char* key;
    } cases[] = {
        {"Track 2.mkv", true, "track 000002.mkv"},
        {"Track 2", false, "track 000002"},
        {"Track 1234567", true, "track 1234567"},
        {"Track 123456", true, "track 123456"},
        {"The Beatles", true, "beatles"},
        {"The A Team", true, "team"},
        {"A The Band", true, "the band"},
        {"An Apple", true, "apple"},
        {"An.Apple", true, "apple"},
        {"A.Team", true, "team"},
        {"the ", true, "the"},
        {"a ", true, "a"},
        {"The.Office", true, "office"},
        {"The.Office", false, "the.office"},
        {"Theory", true, "theory"},
        {"Another", true, "another"},
        {"The\tBig \r\n  Sleep  ", true, "big sleep"},
        {" The Leading", true, " the leading"},
        {"\xC3\x89T\xC3\x89 2", true, "\xC3\xA9t\xC3\xA9 000002"},
        {"", true, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.key, makeSortKey(c.text, c.strip).str()) << '"' << c.text << '"';

    // The width is a minimum: 7 becomes 007, while 12345 is already longer than three digits and
    // is not cut.
    EXPECT_EQ("x007y12345z", padNumbers("x7y12345z", 3).str());
    EXPECT_EQ("0042", padNumbers("42", 4).str());
    EXPECT_EQ("abc", padNumbers("abc", 6).str());
    // The literal is split before the 3 because a hex escape would otherwise take that digit as
    // part of itself. The two bytes of the accented letter must stay in one run with the c.
    const Vector<String> runs(splitDigitRuns("ab12c\xC3\xA9" "3"));
    std::vector<std::string> texts;
    for (const String& run : runs)
        texts.push_back(run.str());
    EXPECT_EQ((std::vector<std::string>{"ab", "12", "c\xC3\xA9", "3"}), texts);
    EXPECT_TRUE(Vector<String>(splitDigitRuns("")).isEmpty());
}

TEST(IndexKeysTest, IndexValuesFromTheirSources)
{
    const Set<String> keys(MediaInfo::getIndexKeys());
    std::vector<std::string> names;
    for (const String& key : keys)
        names.push_back(key.str());
    // The expected list is in alphabetical order because it follows the iteration order of the
    // set.
    EXPECT_EQ((std::vector<std::string>{"IDX_Album", "IDX_AlbumArtist", "IDX_Artist", "IDX_Genre", "IDX_Name",
                                        "IDX_ShowName", "IDX_ShowSeason", "IDX_Year"}),
              names);

    // Sort names are only lower-cased here and keep their article, while plain and guessed names
    // go through the full sort key. The type of a value matters too: season 2 as a number is
    // padded with spaces to three characters, but as a string it becomes 000002. A year counts
    // only as a number, and an unknown key or a missing source gives the empty text.
    const struct
    {
        const char* name;
        std::vector<std::pair<const char*, Value>> properties;
        const char* key;
        const char* value;
    } cases[] = {
        {"sort name unchanged but lower-cased", {{"NameSort", Value("The Beatles")}, {"Name", Value("X")}}, "IDX_Name",
         "the beatles"},
        {"name made a sort key", {{"Name", Value("The Beatles")}}, "IDX_Name", "beatles"},
        {"number sort name is no source", {{"NameSort", Value(5)}, {"Name", Value("Track 2")}}, "IDX_Name",
         "track 000002"},
        {"guessed name last", {{"GuessedName", Value("A Movie")}}, "IDX_Name", "movie"},
        {"empty sort name falls through", {{"NameSort", Value("")}, {"Name", Value("B")}}, "IDX_Name", "b"},
        {"show sort name", {{"ShowNameSort", Value("Office, The")}, {"ShowName", Value("x")}}, "IDX_ShowName",
         "office, the"},
        {"guessed show name", {{"GuessedShowName", Value("The Wire")}}, "IDX_ShowName", "wire"},
        {"season as number", {{"ShowSeasonNumber", Value(2)}}, "IDX_ShowSeason", "  2"},
        {"season as string", {{"ShowSeasonNumber", Value("2")}}, "IDX_ShowSeason", "000002"},
        {"season rounded", {{"ShowSeasonNumber", Value(11.5)}}, "IDX_ShowSeason", " 12"},
        {"artist sort", {{"ArtistSort", Value("Beatles, The")}}, "IDX_Artist", "beatles, the"},
        {"artist", {{"Artist", Value("The Who")}}, "IDX_Artist", "who"},
        {"album", {{"Album", Value("Abbey  Road")}}, "IDX_Album", "abbey road"},
        {"album artist", {{"AlbumArtist", Value("An Artist")}}, "IDX_AlbumArtist", "artist"},
        {"genre", {{"Genre", Value("Rock")}}, "IDX_Genre", "rock"},
        {"year as number", {{"Year", Value(2009)}}, "IDX_Year", "2009"},
        {"year as string", {{"Year", Value("2009")}}, "IDX_Year", ""},
        {"wrong case of the key", {{"Name", Value("x")}}, "IDX_name", ""},
        {"not an index key", {{"Name", Value("x")}}, "Name", ""},
        {"no source", {}, "IDX_Genre", ""},
        {"unicode lower case", {{"NameSort", Value("\xC3\x89T\xC3\x89")}}, "IDX_Name", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& c : cases)
    {
        // A new object for each case keeps the properties of one row from serving as a source in
        // the next.
        AutoPtr<MediaInfo> info(new MediaInfo);
        for (const auto& [key, value] : c.properties)
            info->setProperty(key, value);
        EXPECT_EQ(c.value, info->getIndexValue(c.key).str()) << c.name;
    }
}

namespace {

// With a null info the stream stays on its own, which lets a test look at its properties without
// any influence from a file. Otherwise the caller gets the same stream that was added, and can ask
// it again after more streams have joined.
AutoPtr<Stream> addStream(const AutoPtr<MediaInfo>& info, int type, const char* name,
                          std::vector<std::pair<const char*, int>> properties = {})
{
    AutoPtr<Stream> stream(new Stream(type, name));
    for (const auto& [key, value] : properties)
        stream->setProperty(key, Value(value));
    if (info)
        info->addStream(stream);
    return stream;
}

} // namespace

TEST(IndexKeysTest, PerStreamBitrateEstimates)
{
    const AutoPtr<MediaInfo> none;
    // A nominal bitrate close below the measured one wins: 120000 is about 94% of 128000 and is
    // taken, while 100000 is about 78% and is not.
    EXPECT_EQ(120000, addStream(none, 2, "a", {{"Bitrate", 128000}, {"NominalBitrate", 120000}})->estimateBitrate());
    EXPECT_EQ(128000, addStream(none, 2, "a", {{"Bitrate", 128000}, {"NominalBitrate", 100000}})->estimateBitrate());
    EXPECT_EQ(96000, addStream(none, 2, "a", {{"NominalBitrate", 96000}})->estimateBitrate());
    EXPECT_EQ(0, addStream(none, 2, "a")->estimateBitrate());
    // Types 3 and 0, a subtitle and an unknown stream, are estimated as 0 even when they carry a
    // bitrate.
    EXPECT_EQ(0, addStream(none, 3, "s", {{"Bitrate", 5000}})->estimateBitrate());
    EXPECT_EQ(0, addStream(none, 0, "u", {{"Bitrate", 5000}})->estimateBitrate());

    // The file's bitrate less the audio goes to the only video stream.
    AutoPtr<MediaInfo> movie(new MediaInfo);
    movie->setProperty("Bitrate", Value(2000000));
    // The video stream is held and asked only after the other streams are added, since the audio
    // share can be subtracted only once it is there.
    const AutoPtr<Stream> video = addStream(movie, 1, "v");
    addStream(movie, 2, "a", {{"Bitrate", 128000}});
    addStream(movie, 4, "ref");
    EXPECT_EQ(2000000 - 128000, video->estimateBitrate());
    movie->computeStreamBitrates();
    std::vector<int> averages;
    for (const auto& s : movie->getStreams())
    {
        // The stream estimated as 0 must also get the property, stored as a number and not left
        // out.
        ASSERT_TRUE(s->hasPropertyOfType("AverageBitrate", Value::eNumber));
        averages.push_back(s->getProperty("AverageBitrate", Value::empty()).toInt());
    }
    EXPECT_EQ((std::vector<int>{1872000, 128000, 0}), averages);
    EXPECT_FALSE(movie->hasProperty("AverageBitrate"));

    // A video bitrate of its own stays when close below the file's estimate.
    AutoPtr<MediaInfo> close(new MediaInfo);
    close->setProperty("Bitrate", Value(1000000));
    EXPECT_EQ(950000, addStream(close, 1, "v", {{"Bitrate", 950000}})->estimateBitrate());
    AutoPtr<MediaInfo> far(new MediaInfo);
    far->setProperty("Bitrate", Value(1000000));
    // 500000 is only half of the file's 1000000, so the file's estimate replaces it, whereas
    // 950000 above was near enough to stay.
    EXPECT_EQ(1000000, addStream(far, 1, "v", {{"Bitrate", 500000}})->estimateBitrate());
    // Without a file bitrate to compare with, a video stream's own bitrate does not count and the
    // result is 0, but a nominal bitrate is still used. The temporary info lives until the end of
    // the full expression, so it still exists during the estimate.
    EXPECT_EQ(0, addStream(AutoPtr<MediaInfo>(new MediaInfo), 1, "v", {{"Bitrate", 500000}})->estimateBitrate());
    EXPECT_EQ(700, addStream(AutoPtr<MediaInfo>(new MediaInfo), 1, "v", {{"NominalBitrate", 700}})->estimateBitrate());

    // Two video streams: neither gets the audio subtracted.
    AutoPtr<MediaInfo> twoVideos(new MediaInfo);
    twoVideos->setProperty("Bitrate", Value(1000000));
    const AutoPtr<Stream> first = addStream(twoVideos, 1, "v0");
    addStream(twoVideos, 1, "v1");
    addStream(twoVideos, 2, "a", {{"Bitrate", 128000}});
    EXPECT_EQ(1000000, first->estimateBitrate());

    // An audio stream alone in a file without video takes the file's bitrate.
    AutoPtr<MediaInfo> song(new MediaInfo);
    song->setProperty("Bitrate", Value(320000));
    // This has to run before the second audio stream is added: with two of them the file's bitrate
    // can no longer be assigned to one, and the estimate drops to 0.
    EXPECT_EQ(320000, addStream(song, 2, "audio")->estimateBitrate());
    addStream(song, 2, "audio_1");
    EXPECT_EQ(0, song->getStreams()[0]->estimateBitrate());
}

TEST(IndexKeysTest, TextFormInDisplayOrder)
{
    Map<String, Value> map;
    (*map)["SnapshotHash"] = Value("ab");
    (*map)["Width"] = Value(640);
    (*map)["IDX_Name"] = Value("x y");
    (*map)["Album"] = Value("Abbey");
    std::vector<std::string> stored;
    for (const auto& entry : map)
        stored.push_back(entry.first.str());
    EXPECT_EQ((std::vector<std::string>{"Album", "IDX_Name", "SnapshotHash", "Width"}), stored);
    // The map stores its keys alphabetically, but the text follows the display rank, which puts
    // Width first. A value containing a space is put in quotation marks.
    EXPECT_EQ("Width: 640, Album: Abbey, IDX_Name: \"x y\", SnapshotHash: ab", propertiesToString(map).str());
    EXPECT_EQ("", propertiesToString(Map<String, Value>()).str());
    // Ranks are text of two characters, padded with a space, so that comparing them as strings
    // gives the numeric order.
    EXPECT_EQ(" 0", propertyKeyRank("MimeType").str());
    EXPECT_EQ("61", propertyKeyRank("Snapshot").str());
    EXPECT_EQ("99", propertyKeyRank("Seekable").str());
    // Alphabetically ArtworkHash would come first, so a true result here shows that rank goes
    // before name. The reversed question must be false, as a strict ordering requires.
    EXPECT_TRUE(Compare()("Snapshot", "ArtworkHash"));
    EXPECT_FALSE(Compare()("ArtworkHash", "Snapshot"));

    AutoPtr<MediaInfo> bare(new MediaInfo);
    EXPECT_EQ("No Streams", bare->toString().str());
    bare->setProperty("Duration", Value(2.5));
    EXPECT_EQ("No Streams, Properties: Duration: 2.5", bare->toString().str());

    AutoPtr<MediaInfo> info(new MediaInfo);
    info->setProperty("Encrypted", Value(true));
    info->setProperty("Duration", Value(3));
    addStream(info, 0, "s0");
    addStream(info, 1, "v", {{"Width", 320}, {"Height", 240}});
    addStream(info, 4, "r");
    addStream(info, 7, "odd");
    // Streams appear in the order they were added, and an unlisted type such as 7 leaves the type
    // text empty. A true Encrypted property shows up twice, as a leading word and as an ordinary
    // entry.
    EXPECT_EQ("Streams:\n"
              "    Name: s0, Type: Unkown\n"
              "    Name: v, Type: Video, Width: 320, Height: 240\n"
              "    Name: r, Type: SubtitleReference\n"
              "    Name: odd, Type: \n"
              "Properties: encrypted, Encrypted: true, Duration: 3",
              info->toString().str());
    EXPECT_EQ("Name: a, Type: Audio", addStream(AutoPtr<MediaInfo>(), 2, "a")->toString().str());
    EXPECT_EQ("Name: t, Type: Subtitle", addStream(AutoPtr<MediaInfo>(), 3, "t")->toString().str());
}
