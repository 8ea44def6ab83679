// Children of a folder listing written from the stored records' kept texts: the bytes are those
// of the items built with their media-information objects, also after the files, their
// records, their subtitle files or the whole store changed between two listings.

#include "FileSystemLoaderFixture.h"

#include "Server/Core/MediaInfo/MediaInfoService.h"
#include "Server/Core/MediaInfo/MediaInfoStore.h"
#include "Server/Core/Model/JsonSerializer.h"
#include "Server/Foundation/CompactJsonWriter.h"
#include "Server/Foundation/FileInfoProvider.h"

#include <Poco/Timestamp.h>

#include <json/value.h>

#include <regex>

using namespace LoaderTest;
using Ombrik::Foundation::Buffer;
using Ombrik::Foundation::FileInfoProvider;

namespace {

// The size is passed in, so the bytes may include zeros and the literal's closing zero stays out.
Buffer bytesOf(const char* text, std::size_t size)
{
    const auto* begin = reinterpret_cast<const unsigned char*>(text);
    return Buffer::fromRange(begin, begin + size);
}

// A result that, like the session service, only writes its children out.
class TextResult : public RecordingResult
{
public:
    // This answer is the only difference from the plain RecordingResult, and it allows the loader
    // to hand over a record's stored text instead of building the object.
    bool takesMediaInfoText() override { return true; }
};

// Null values are set like any others, so a record can hold a property that has a name but no
// value.
AutoPtr<MediaInfo::Stream> stream(int type, const char* name, std::vector<std::pair<const char*, Value>> properties)
{
    AutoPtr<MediaInfo::Stream> made(new MediaInfo::Stream(type, String(name)));
    for (const auto& [key, value] : properties)
        made->setProperty(String(key), value);
    return made;
}

// Each call builds a new record, so a caller may change its streams without touching another
// file's. The properties cover the kinds of value that a JSON writer treats differently: numbers,
// text, time, truth values, bytes and null.
AutoPtr<MediaInfo> videoRecord(double duration)
{
    AutoPtr<MediaInfo> info(new MediaInfo);
    info->setResourceHash("video-hash");
    info->setProperty("Duration", Value(duration));
    // Quotes, a tab, a line break, a control character and a byte that is not valid UTF-8: both
    // writers have to escape or replace them in the same way.
    info->setProperty("Title", Value(String("A \"quoted\"\ttitle\n with \xff bytes and \x01")));
    info->setProperty("Recorded", Value(Poco::Timestamp(1700000000000000)));
    info->setProperty("Interlaced", Value(false));
    info->setProperty("Snapshot", Value(bytesOf("jpeg", 4), String("image/jpeg")));
    info->setProperty("SnapshotHash", Value("snap"));
    info->setProperty("IDX_Name", Value("stale index text"));
    info->addStream(stream(MediaInfo::eVideoStream, "video_0",
                           {{"MimeType", Value("video/x-h264")}, {"Profile", Value("high")}, {"Level", Value("4")},
                            {"Framerate", Value(std::int64_t(30000), std::int64_t(1001))},
                            {"Width", Value(1920.0)}, {"Height", Value(1080.0)}}));
    info->addStream(stream(MediaInfo::eAudioStream, "audio_0",
                           {{"MimeType", Value("audio/mpeg")}, {"Channels", Value(2.0)}, {"Language", Value()}}));
    info->addStream(stream(MediaInfo::eSubtitleStream, "text_0",
                           {{"MimeType", Value("application/x-srt")}, {"LanguageCode", Value("de")},
                            {"Name", Value("Deutsch")}}));
    info->addStream(stream(MediaInfo::eUnknownStream, "data_0", {}));
    info->getParsingErrors()->insert("Index damaged");
    return info;
}

// Differs from videoRecord in its type, its artwork and the single audio stream. It is stored for
// a file with a video extension.
AutoPtr<MediaInfo> musicRecord()
{
    AutoPtr<MediaInfo> info(new MediaInfo);
    info->setMediaInfoType(1);
    info->setResourceHash("music-hash");
    info->setProperty("Artist", Value("Ärger & Söhne"));
    info->setProperty("Album", Value("The Album"));
    info->setProperty("Artwork", Value(bytesOf("png!", 4), String("image/png")));
    info->setProperty("ArtworkHash", Value("art"));
    info->setProperty("Duration", Value(181.25));
    info->addStream(stream(MediaInfo::eAudioStream, "audio_0", {{"MimeType", Value("audio/mpeg")}}));
    return info;
}

class ListedMediaInfoTextTest : public SharesFixture
{
protected:
    void SetUp() override
    {
        SharesFixture::SetUp();
        root = folder("v");
        addShare("v", "Videos", root);
    }

    // The key is made from the file as it is now, so the file has to be written first. Once its
    // content changes, the record no longer belongs to it.
    void store(const std::string& name, const AutoPtr<MediaInfo>& info)
    {
        MediaInfoStore::instance().storeMediaInfo(
            MediaInfoStore::Key(FileInfoProvider::instance().getFileInfo(String(root + "/" + name), 3)), info);
    }

    // The folder with every kind of entry: videos with and without subtitle files, music,
    // records that only the objects carry or that the checks drop, none at all, a sub-folder.
    void fillFolder()
    {
        write("v/film.mkv", "film");
        write("v/film.srt", "1\n00:00:01,000 --> 00:00:02,000\nHallo\n");
        write("v/subs/film.en.srt", "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
        write("v/song.mp4", "song");
        write("v/bytes.avi", "bytes");
        write("v/plugin.mov", "plugin");
        write("v/levelless.ts", "levelless");
        write("v/unknown.webm", "unknown");
        // The name has a two-byte UTF-8 letter and quotes, so file names go through the escaping
        // as well.
        write("v/na\xc3\xafve \"quoted\".m4v", "naive");
        write("v/.hidden.mkv", "hidden");
        write("v/notes.txt", "text");
        folder("v/Season 1");

        store("film.mkv", videoRecord(5400));
        store("song.mp4", musicRecord());
        // Each of the three variants changes a fresh video record in one respect. Stream 0 is the
        // video stream and stream 1 the audio stream, in the order videoRecord adds them.
        AutoPtr<MediaInfo> bytes = videoRecord(60);
        bytes->getStreams()[0]->setProperty("CodecData", Value(bytesOf("\x01\x02", 2),
                                                             String("application/octet-stream")));
        store("bytes.avi", bytes);
        AutoPtr<MediaInfo> plugin = videoRecord(60);
        plugin->getStreams()[1]->setProperty("MissingPlugin", Value(true));
        plugin->getStreams()[1]->setProperty("Caps", Value("audio/x-unknown"));
        store("plugin.mov", plugin);
        AutoPtr<MediaInfo> levelless = videoRecord(60);
        levelless->getStreams()[0]->removeProperty("Level");
        store("levelless.ts", levelless);
        store("na\xc3\xafve \"quoted\".m4v", videoRecord(12));
    }

    // Policy 0 keeps the loader from analysing, which matters because these files hold only a few
    // words and no media. What is listed comes from the stored records.
    ItemLoader::LoadSettings settings()
    {
        ItemLoader::LoadSettings settings = settingsFor("alice");
        (*settings)[String("ChildrenDetailsLoadPolicy")] = Value(0);
        return settings;
    }

    // The children's texts as the objects give them, then as the listing for writing gives
    // them; the second listing must have taken some records' texts.
    std::pair<std::string, std::string> listBothWays()
    {
        // Both listings use the same loader and the same settings, so a difference in the output
        // can only come from the way the records are delivered.
        RecordingResult objects;
        loader.load(shareId("v"), settings(), &objects, nullptr);
        TextResult texts;
        loader.load(shareId("v"), settings(), &texts, nullptr);
        EXPECT_EQ(objects.children.size(), texts.children.size());
        int fromText = 0;
        for (const AutoPtr<Item>& child : texts.children)
            fromText += child->getMediaInfoText().stored ? 1 : 0;
        // Without this check the comparison would also pass if both listings had built objects.
        EXPECT_GT(fromText, 0);
        JsonSerializer::AttachmentMap attachments;
        std::string expected;
        for (const AutoPtr<Item>& child : objects.children)
        {
            Json::Value json;
            JsonSerializer::serializeItem(child, json, &attachments);
            Ombrik::Foundation::CompactJsonWriter::write(json, expected);
        }
        std::string written;
        for (const AutoPtr<Item>& child : texts.children)
        {
            JsonSerializer::writeItem(child, written, &attachments);
            // writeItem leaves out the line end, while CompactJsonWriter::write puts one after
            // each value; the two strings must match byte for byte.
            written += '\n';
        }
        // Bytes go out as attachments under references that are new each time.
        static const std::regex reference("\"reference\":\"[-0-9a-f]{36}\"");
        // Both sides have their references, 36 characters of hexadecimal digits and dashes,
        // replaced by empty ones. The first string of the pair comes from the objects, the second
        // from the texts.
        return {std::regex_replace(expected, reference, "\"reference\":\"\""),
                std::regex_replace(written, reference, "\"reference\":\"\"")};
    }

    std::string root;
    FileSystemLoader loader;
};

} // namespace

TEST_F(ListedMediaInfoTextTest, TextsGiveTheBytesOfTheObjects)
{
    fillFolder();
    // The second round lists an unchanged folder, so it also covers texts kept from the first.
    for (int round = 0; round < 2; ++round)
    {
        const auto [expected, written] = listBothWays();
        EXPECT_EQ(written, expected) << "round " << round;
        // What the checks and the listing rules drop is absent either way.
        EXPECT_EQ(written.find("Artwork"), std::string::npos);
        // The quotes limit the search to this exact key, so SnapshotHash may still appear.
        // "Artwork" above has none and therefore rules out ArtworkHash too.
        EXPECT_EQ(written.find("\"Snapshot\""), std::string::npos);
        EXPECT_EQ(written.find("hidden"), std::string::npos);
        EXPECT_NE(written.find("subref1"), std::string::npos);
        EXPECT_NE(written.find("Season 1"), std::string::npos);
    }
}

TEST_F(ListedMediaInfoTextTest, ChangesBetweenTwoListingsAreSeen)
{
    fillFolder();
    const auto first = listBothWays();
    ASSERT_EQ(first.second, first.first);
    // The old duration must be there now, or its absence after the change would prove nothing.
    ASSERT_NE(first.second.find("\"Duration\":5400.0"), std::string::npos);

    // A record replaced, a subtitle file gone, a file rewritten, a new file with a record.
    store("film.mkv", videoRecord(7.5));
    Poco::File(root + "/film.srt").remove();
    // The file grows from 4 to 13 bytes, so the music record stored for the earlier content must
    // not be listed any more.
    write("v/song.mp4", "a longer song");
    write("v/extra.mkv", "extra");
    store("extra.mkv", videoRecord(33));
    const auto second = listBothWays();
    EXPECT_EQ(second.second, second.first);
    // Only film.mkv had this duration; finding it here would mean that a text kept from before the
    // replacement was used.
    EXPECT_EQ(second.second.find("\"Duration\":5400.0"), std::string::npos);
    EXPECT_NE(second.second.find("\"Duration\":7.5"), std::string::npos);
    EXPECT_NE(second.second.find("\"Duration\":33.0"), std::string::npos);
    EXPECT_EQ(second.second.find("Hallo"), std::string::npos);
    EXPECT_EQ(second.second.find("music-hash"), std::string::npos);

    // A store made anew numbers its rows from the start again.
    MediaInfoStore::instance().deleteDatabase();
    // The new rows may get numbers that texts kept from the deleted store also carry. Finding 99.0
    // and not 7.5 shows that such an old text is not taken for the new record.
    store("film.mkv", videoRecord(99));
    store("extra.mkv", videoRecord(11));
    const auto third = listBothWays();
    EXPECT_EQ(third.second, third.first);
    EXPECT_NE(third.second.find("\"Duration\":99.0"), std::string::npos);
    EXPECT_NE(third.second.find("\"Duration\":11.0"), std::string::npos);
    EXPECT_EQ(third.second.find("\"Duration\":7.5"), std::string::npos);
}

TEST(MediaInfoTextCacheTest, KeepsTheRecentlyUsedWithinItsLimit)
{
    // Five texts of 700 bytes make 3500 and six would make 4200, so at most five entries fit and
    // at least three of the eight inserted must go.
    MediaInfoTextCache cache(4096);
    const auto entry = [](std::size_t size) {
        auto made = std::make_shared<MediaInfoTextCache::Entry>();
        made->usable = made->survives = true;
        made->text = std::make_shared<const std::string>(size, 'x');
        return made;
    };
    for (Poco::Int64 id = 1; id <= 8; ++id)
    {
        // The key has three parts, and the checks below change one at a time to show that each of
        // them counts.
        cache.insert({1, id, ""}, entry(700));
        // The first entry stays in use, so it is never the one dropped.
        EXPECT_TRUE(cache.find({1, 1, ""}));
        EXPECT_LE(cache.byteSize(), 4096u);
    }
    EXPECT_TRUE(cache.find({1, 8, ""}));
    // Entry 2 has not been used since it was inserted, so it is the first to be dropped, while
    // entry 1 is older but is looked up in every round.
    EXPECT_FALSE(cache.find({1, 2, ""}));
    EXPECT_FALSE(cache.find({2, 8, ""}));
    // The length 9 takes in the zero after the eight letters, which a plain literal would lose.
    EXPECT_FALSE(cache.find({1, 8, std::string("Snapshot\0", 9)}));
    const std::size_t kept = cache.size();
    // A text larger than the whole limit is not kept, and it must not push out the others on the
    // way: the count stays as it was.
    cache.insert({1, 9, ""}, entry(10000));
    EXPECT_FALSE(cache.find({1, 9, ""}));
    EXPECT_EQ(cache.size(), kept);
}
