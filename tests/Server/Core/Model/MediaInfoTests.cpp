/*
 * Exercises media records and their streams from creation through lookup, cloning and last
 * release, then the spelling and display order of the property keys, and finally the missing-codec
 * text with its report hook. Streams are reference counted and carry a parent link that adding,
 * removing, cloning and destroying a record change, so many checks compare raw pointers to tell
 * identity from equality. Helpers build streams, name lists and records with missing plug-ins. The
 * hook is set through a static function, so the codec test installs it first, gathers its reports
 * in a shared vector and puts an empty hook back at the end.
 */
#include "Server/Core/Model/MediaInfo.h"
#include "Server/Core/Model/MediaInfoKeys.h"

#include "Server/Foundation/Buffer.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::Buffer;
using Ombrik::Foundation::Set;
using Ombrik::Foundation::String;
using namespace Ombrik::Talveen::Model;
using Stream = MediaInfo::Stream;

namespace {

// The smart pointer adopts the initial reference instead of adding one. A second owner must copy
// the AutoPtr, not wrap the raw pointer again, or the object would be released twice.
AutoPtr<Stream> stream(int type, const char* name)
{
    return AutoPtr<Stream>(new Stream(type, name));
}

// Keeps list order and repeats, so one vector comparison checks order, count and duplicates at
// once. It dereferences each entry without a null check and relies on addStream refusing null.
std::vector<std::string> namesOf(const MediaInfo::StreamVector& streams)
{
    std::vector<std::string> names;
    for (const auto& s : streams)
        names.push_back(s->getName().str());
    return names;
}

Set<String> setOf(std::initializer_list<const char*> texts)
{
    Set<String> result;
    for (const char* text : texts)
        result.insert(text);
    return result;
}

} // namespace

TEST(MediaInfoTest, NewRecordAndItsFields)
{
    AutoPtr<MediaInfo> info(new MediaInfo);
    // One reference, held by the local pointer: a new record starts at 1 and AutoPtr does not
    // raise that.
    EXPECT_EQ(1, info->referenceCount());
    EXPECT_TRUE(info->getParsingErrors().isEmpty());
    EXPECT_TRUE(info->getPropertyMap().isEmpty());
    EXPECT_TRUE(info->getStreams().isEmpty());
    EXPECT_EQ(0, info->getMediaInfoType());
    EXPECT_TRUE(info->getResourceHash().isEmpty());
    EXPECT_FALSE(info->isTransient());

    // The errors form a sorted set, not a log: the repeated text collapses, which leaves two
    // entries, and "A" comes first although it was inserted last.
    info->getParsingErrors().insert("Failed to parse file.");
    info->getParsingErrors().insert("Failed to parse file.");
    info->getParsingErrors().insert("A");
    EXPECT_EQ(2u, info->getParsingErrors().size());
    EXPECT_EQ("A", *info->getParsingErrors().begin());
    info->setMediaInfoType(3);
    info->setResourceHash("0123456789abcdef0123456789abcdef01234567");
    info->setTransient(true);
    EXPECT_EQ(3, info->getMediaInfoType());
    EXPECT_EQ("0123456789abcdef0123456789abcdef01234567", info->getResourceHash());
    EXPECT_TRUE(info->isTransient());

    // A stream built from a name alone has type 0 until setType is called, and no parent until a
    // record adds it.
    AutoPtr<Stream> unknown(new Stream("video_0"));
    EXPECT_EQ(0, unknown->getType());
    unknown->setType(1);
    EXPECT_EQ(1, unknown->getType());
    EXPECT_TRUE(unknown->getParent().isNull());
}

// The stream list and the parent link are two separate things: the list may hold one stream twice,
// while a stream has a single parent, set by the latest add and cleared by a remove.
TEST(MediaInfoTest, StreamsByIdentityTypeAndName)
{
    AutoPtr<MediaInfo> info(new MediaInfo);
    const AutoPtr<Stream> audio = stream(2, "audio_0");
    const AutoPtr<Stream> video = stream(1, "video_0");
    const AutoPtr<Stream> sub = stream(4, "sub");
    info->addStream(audio);
    info->addStream(video);
    info->addStream(stream(1, "video_1"));
    info->addStream(sub);
    // Adding the same object again appends a second entry instead of being ignored. The removal
    // below depends on this repeat.
    info->addStream(audio);
    EXPECT_EQ((std::vector<std::string>{"audio_0", "video_0", "video_1", "sub", "audio_0"}), namesOf(info->getStreams()));
    EXPECT_EQ(info.get(), audio->getParent().get());

    // Filtering keeps list order, and a type with no stream gives an empty list, not a failure.
    EXPECT_EQ((std::vector<std::string>{"video_0", "video_1"}), namesOf(info->getStreams(1)));
    EXPECT_TRUE(info->getStreams(3).isEmpty());
    EXPECT_EQ((std::vector<std::string>{"sub"}), namesOf(info->getStreams(4)));
    // Two streams have type 1, and the first in list order is taken as the video stream. The
    // pointer comparison shows that the stored object comes back, not a copy. Names match
    // case-sensitively, so "Video_0" finds nothing.
    EXPECT_EQ(video.get(), info->getVideoStream().get());
    EXPECT_EQ(video.get(), info->getStreamByName("video_0").get());
    EXPECT_TRUE(info->getStreamByName("Video_0").isNull());

    // Only the first occurrence goes.
    info->removeStream(audio);
    EXPECT_EQ((std::vector<std::string>{"video_0", "video_1", "sub", "audio_0"}), namesOf(info->getStreams()));
    // One entry of audio is still at the end of the list, yet its parent is already null. A null
    // parent therefore does not prove that a stream is in no list.
    EXPECT_TRUE(audio->getParent().isNull());

    // A stream of another record: its parent is cleared, both lists stay.
    AutoPtr<MediaInfo> other(new MediaInfo);
    const AutoPtr<Stream> foreign = stream(2, "foreign");
    other->addStream(foreign);
    info->removeStream(foreign);
    EXPECT_TRUE(foreign->getParent().isNull());
    EXPECT_EQ(1u, other->getStreams().size());
    EXPECT_EQ(4u, info->getStreams().size());

    // Adding to another record moves the parent.
    other->addStream(video);
    EXPECT_EQ(other.get(), video->getParent().get());

    // Null is refused both ways with an exception, so code that walks the list may dereference its
    // entries.
    EXPECT_THROW(info->addStream(AutoPtr<Stream>()), Poco::NullPointerException);
    EXPECT_THROW(info->removeStream(AutoPtr<Stream>()), Poco::NullPointerException);
}

// Covers three derived queries that must fall back to 0 or false when a property is absent or has
// the wrong kind, without converting it.
TEST(MediaInfoTest, DurationDataDelayAndMissingPlugins)
{
    const struct
    {
        const char* name;
        Value duration;
        // Separates a missing key from a stored empty value. Both rows hold Value(), but only
        // "empty" writes it to the record.
        bool set;
        double expected;
    } durations[] = {
        {"missing", Value(), false, 0},
        {"string", Value("12.5"), true, 0},
        {"empty", Value(), true, 0},
        {"number", Value(12.5), true, 12.5},
    };
    // The text "12.5" must give 0 while the number 12.5 gives 12.5: the duration is read from a
    // numeric value and never parsed from text. Each row gets a fresh record, so no key carries
    // over.
    for (const auto& c : durations)
    {
        AutoPtr<MediaInfo> info(new MediaInfo);
        if (c.set)
            info->setProperty(MediaInfoKeys::Duration, c.duration);
        EXPECT_EQ(c.expected, info->getDuration()) << c.name;
    }

    AutoPtr<MediaInfo> info(new MediaInfo);
    EXPECT_EQ(0, info->getVideoDataDelay());
    const AutoPtr<Stream> audio = stream(2, "audio_0");
    // The delay sits on an audio stream, the only stream at this point, so a lookup that took just
    // the first stream would wrongly return 0.5.
    audio->setProperty(MediaInfoKeys::DataDelay, Value(0.5));
    info->addStream(audio);
    EXPECT_EQ(0, info->getVideoDataDelay()) << "only a video stream counts";
    const AutoPtr<Stream> video = stream(1, "video_0");
    info->addStream(video);
    EXPECT_EQ(0, info->getVideoDataDelay());
    // The key is set after the stream was added and must still show, so the record reads the delay
    // from the stream on each call. Both 0.25 and 0.5 have exact binary forms, which lets
    // EXPECT_EQ compare doubles directly.
    video->setProperty(MediaInfoKeys::DataDelay, Value(0.25));
    EXPECT_EQ(0.25, info->getVideoDataDelay());

    EXPECT_FALSE(info->hasMissingPlugin());
    // Both places now hold the key, but one as false and the other as the number 1. Only a boolean
    // true counts, so testing for the key's presence would give the wrong answer.
    audio->setProperty(MediaInfoKeys::MissingPlugin, Value(false));
    info->setProperty(MediaInfoKeys::MissingPlugin, Value(1));
    EXPECT_FALSE(info->hasMissingPlugin()) << "false and non-boolean values are no missing plug-in";
    audio->setProperty(MediaInfoKeys::MissingPlugin, Value(true));
    EXPECT_TRUE(info->hasMissingPlugin());
    // Clearing the stream's flag before setting the record's own shows that either place is enough
    // by itself.
    audio->removeProperty(MediaInfoKeys::MissingPlugin);
    info->setProperty(MediaInfoKeys::MissingPlugin, Value(true));
    EXPECT_TRUE(info->hasMissingPlugin());
}

// A clone must equal its source in content and share no changeable state with it: records,
// streams, property maps and error sets are all separate.
TEST(MediaInfoTest, CloneIsDeepAndItsStreamsBelongToIt)
{
    AutoPtr<MediaInfo> source(new MediaInfo);
    source->getParsingErrors().insert("error");
    source->setProperty(MediaInfoKeys::Duration, Value(3.0));
    Buffer bytes(4);
    // The snapshot travels inside the property map, so the map comparison below covers the bytes
    // and the MIME type as well.
    source->setProperty(MediaInfoKeys::Snapshot, Value(bytes, "image/jpeg"));
    source->setMediaInfoType(3);
    source->setResourceHash("hash");
    source->setTransient(true);
    const AutoPtr<Stream> video = stream(1, "video_0");
    video->setProperty(MediaInfoKeys::Width, Value(640));
    source->addStream(video);
    source->addStream(stream(2, "audio_0"));

    AutoPtr<MediaInfo> copy = source->clone();
    ASSERT_EQ(2u, copy->getStreams().size());
    // The copy already has two streams that point back to it, yet its count is 1. The parent link
    // is thus not a counted reference; if it were, record and streams would keep each other alive.
    EXPECT_EQ(1, copy->referenceCount());
    EXPECT_EQ(source->getParsingErrors(), copy->getParsingErrors());
    EXPECT_EQ(source->getPropertyMap(), copy->getPropertyMap());
    EXPECT_EQ(3, copy->getMediaInfoType());
    EXPECT_EQ("hash", copy->getResourceHash());
    EXPECT_TRUE(copy->isTransient());
    for (std::size_t i = 0; i < 2; ++i)
    {
        const auto& original = source->getStreams()[i];
        const auto& cloned = copy->getStreams()[i];
        // Different objects with equal content. Each parent check guards one side: a clone that
        // copied the parent pointer would still name the source, and one that moved the streams
        // would change the originals.
        EXPECT_NE(original.get(), cloned.get());
        EXPECT_EQ(copy.get(), cloned->getParent().get());
        EXPECT_EQ(source.get(), original->getParent().get());
        EXPECT_EQ(original->getName(), cloned->getName());
        EXPECT_EQ(original->getType(), cloned->getType());
        EXPECT_EQ(original->getPropertyMap(), cloned->getPropertyMap());
    }

    // Changes one item at each level of the copy: a record property, a stream property and the
    // error set. The source must still read 3.0, 640 and one error.
    copy->setProperty(MediaInfoKeys::Duration, Value(4.0));
    copy->getStreams()[0]->setProperty(MediaInfoKeys::Width, Value(320));
    copy->getParsingErrors().insert("another");
    EXPECT_EQ(3.0, source->getDuration());
    EXPECT_EQ(640, video->getProperty(MediaInfoKeys::Width, Value::empty()).toInt());
    EXPECT_EQ(1u, source->getParsingErrors().size());
}

// Streams may outlive their record. Since the parent link does not keep the record alive, the
// record has to clear it when it goes, or getParent would refer to a destroyed object.
TEST(MediaInfoTest, LastReleaseClearsTheParentOfStreamsHeldElsewhere)
{
    AutoPtr<Stream> kept = stream(1, "video_0");
    AutoPtr<Stream> other = stream(2, "audio_0");
    {
        AutoPtr<MediaInfo> info(new MediaInfo);
        info->addStream(kept);
        info->addStream(other);
        AutoPtr<MediaInfo> clone = info->clone();
        // This drops the test's hold on the original stream and takes the clone's stream instead.
        // After the block one survivor comes from each record, so both a cloned and an added
        // stream are checked.
        kept = clone->getStreams()[0];
        EXPECT_EQ(clone.get(), kept->getParent().get());
        EXPECT_EQ(info.get(), other->getParent().get());
    }
    EXPECT_TRUE(kept->getParent().isNull());
    EXPECT_TRUE(other->getParent().isNull());
    // The test's pointer is the sole owner left, so the destroyed record has given up its
    // reference.
    EXPECT_EQ(1, kept->referenceCount());
}

// The display order of the keys as written down independently of the key table; a mistyped
// key or a shifted row shows here.
TEST(MediaInfoKeysTest, KeysAreSpeltAndOrderedAsDocumented)
{
    // The array index is the expected order number: "MimeType" is 0 and "Snapshot" is 61. A key
    // inserted in the middle shifts each one after it.
    const char* const ordered[] = {
        "MimeType", "CodecDescription", "CodecDescriptionShort", "Caps", "LanguageCode", "LanguageName",
        "MaxBitrate", "MinBitrate", "Bitrate", "NominalBitrate", "AverageBitrate", "Encoder", "Width", "Height",
        "PixelAspectRatio", "Framerate", "Interlace", "Level", "Profile", "MpegVersion", "DivXVersion", "Channels",
        "SampleRate", "Mpeg1Layer", "SubtitleReference", "External", "Encrypted", "FormatDescription",
        "FormatDescriptionShort", "Duration", "Name", "GuessedName", "GuessedYear", "Artist", "AlbumArtist", "Album",
        "NameSort", "ArtistSort", "AlbumArtistSort", "AlbumSort", "Composer", "ComposerSort", "TrackNumber",
        "TrackCount", "AlbumVolumeNumber", "AlbumVolumeCount", "Genre", "ShowName", "ShowNameSort",
        "GuessedShowName", "ShowEpisodeNumber", "ShowSeasonNumber", "Year", "Date", "Timestamp", "Copyright",
        "Comment", "Description", "Lyrics", "Artwork", "Gapless", "Snapshot"};
    // Must be a fatal check, because the loop below uses the literal 62 and would read past a
    // shorter array.
    ASSERT_EQ(62u, std::size(ordered));
    for (int i = 0; i < 62; ++i)
        EXPECT_EQ(i, MediaInfoKeys::displayOrder(ordered[i])) << ordered[i];
    // Keys without a place in the order share the value 99, whether they are known, unknown or
    // merely in the wrong case such as "mimetype". A sort by this number alone leaves them tied.
    for (const char* key : {"NumRefFrames", "ArtworkHash", "SnapshotHash", "DataDelay", "IDRFramePresent", "PAFF",
                            "MissingPlugin", "MissingTimestamps", "Seekable", "IDX_Name", "__stream_type__",
                            "mimetype", "Unlisted"})
        EXPECT_EQ(99, MediaInfoKeys::displayOrder(key)) << key;

    // The checks above pass literal text and never touch the constants, so a sample of these is
    // compared with its spelling here.
    const std::pair<const char*, const char*> constants[] = {
        {MediaInfoKeys::MimeType, "MimeType"},
        {MediaInfoKeys::Mpeg1Layer, "Mpeg1Layer"},
        {MediaInfoKeys::DivXVersion, "DivXVersion"},
        {MediaInfoKeys::FormatDescriptionShort, "FormatDescriptionShort"},
        {MediaInfoKeys::AlbumVolumeCount, "AlbumVolumeCount"},
        {MediaInfoKeys::Snapshot, "Snapshot"},
        {MediaInfoKeys::NumRefFrames, "NumRefFrames"},
        {MediaInfoKeys::IDRFramePresent, "IDRFramePresent"},
        {MediaInfoKeys::PAFF, "PAFF"},
        {MediaInfoKeys::MissingTimestamps, "MissingTimestamps"},
        {MediaInfoKeys::IDX_ShowSeason, "IDX_ShowSeason"},
        {MediaInfoKeys::IDX_AlbumArtist, "IDX_AlbumArtist"},
        {MediaInfoKeys::StreamType, "__stream_type__"},
        {MediaInfoKeys::ParsingError, "__parsing_error__"},
    };
    // EXPECT_STREQ compares characters. EXPECT_EQ on two char pointers would compare addresses.
    for (const auto& [constant, text] : constants)
        EXPECT_STREQ(text, constant);
}

namespace {

// Links recordReport to the test, as the callback gets nothing but the codec text. It is cleared
// before each case so that one row's report cannot show up in the next.
std::vector<std::string> reports;

String testDisplayName()
{
    return "Test Server";
}

// Stores one entry per call, which lets the test tell a single joined report, "DTS, WMV 9", from
// two separate ones.
void recordReport(const String& codecs)
{
    reports.push_back(codecs.str());
}

// Each listed pair becomes a type 1 stream flagged as missing its plug-in, while the demuxer flag
// marks the record itself. One decodable stream is always added last.
AutoPtr<MediaInfo> withMissing(bool demuxer, std::initializer_list<std::pair<const char*, const char*>> streams,
                               std::initializer_list<const char*> errors = {})
{
    AutoPtr<MediaInfo> info(new MediaInfo);
    // The two descriptions differ so that a result shows which was used: the demuxer message names
    // "MKV", while the codec set holds "Matroska".
    info->setProperty(MediaInfoKeys::FormatDescriptionShort, Value("MKV"));
    info->setProperty(MediaInfoKeys::CodecDescriptionShort, Value("Matroska"));
    if (demuxer)
        info->setProperty(MediaInfoKeys::MissingPlugin, Value(true));
    for (const auto& [name, codec] : streams)
    {
        AutoPtr<Stream> s(new Stream(1, name));
        s->setProperty(MediaInfoKeys::CodecDescriptionShort, Value(codec));
        s->setProperty(MediaInfoKeys::MissingPlugin, Value(true));
        info->addStream(s);
    }
    // Its flag is present but false, so "AAC" must not turn up in any result. Naming only this
    // stream must give an empty codec set.
    AutoPtr<Stream> decodable(new Stream(2, "audio_ok"));
    decodable->setProperty(MediaInfoKeys::CodecDescriptionShort, Value("AAC"));
    decodable->setProperty(MediaInfoKeys::MissingPlugin, Value(false));
    info->addStream(decodable);
    for (const char* error : errors)
        info->getParsingErrors().insert(error);
    return info;
}

} // namespace

TEST(MediaInfoMissingCodecTest, CodecsAndTheTextShownToTheUser)
{
    MediaInfo::MissingCodecHook hook;
    hook.displayName = &testDisplayName;
    hook.report = &recordReport;
    MediaInfo::setMissingCodecHook(hook);

    // With a missing demuxer the record's own codec joins the set even when only stream "v" is
    // named, the message switches to the demuxer text, and nothing is reported. Parsing errors
    // follow on lines of their own in set order, so "b", "a" ends as "a\nb".
    const struct
    {
        const char* name;
        AutoPtr<MediaInfo> info;
        // An empty set means all streams; otherwise only the streams named here are looked at.
        Set<String> streamNames;
        std::vector<std::string> codecs;
        std::string message;
        std::vector<std::string> reported;
    } cases[] = {
        {"nothing missing", withMissing(false, {}), {}, {}, "", {}},
        {"only errors", withMissing(false, {}, {"b", "a"}), {}, {}, "a\nb", {}},
        {"one codec", withMissing(false, {{"video_0", "HEVC"}}), {}, {"HEVC"},
         "Test Server is missing codec: HEVC. Please see Test Server properties, this can most likely be resolved.",
         {"HEVC"}},
        {"two codecs in byte order", withMissing(false, {{"v", "WMV 9"}, {"a", "DTS"}}, {"Failed to parse file."}), {},
         {"DTS", "WMV 9"},
         "Test Server is missing codecs: DTS, WMV 9. Please see Test Server properties, this can most likely be "
         "resolved.\nFailed to parse file.",
         {"DTS, WMV 9"}},
        {"only the named streams", withMissing(false, {{"v", "WMV 9"}, {"a", "DTS"}}), setOf({"a", "audio_ok"}),
         {"DTS"},
         "Test Server is missing codec: DTS. Please see Test Server properties, this can most likely be resolved.",
         {"DTS"}},
        {"named streams that decode", withMissing(false, {{"v", "WMV 9"}}), setOf({"audio_ok"}), {}, "", {}},
        {"demuxer", withMissing(true, {{"v", "WMV 9"}}, {"x"}), setOf({"v"}), {"Matroska", "WMV 9"},
         "Missing demuxer plugin: MKV\nx", {}},
    };
    for (const auto& c : cases)
    {
        reports.clear();
        std::vector<std::string> codecs;
        // The Set built in the range expression lives until the loop ends and iterates in byte
        // order, so "DTS" comes before "WMV 9" although its stream was added second.
        for (const String& codec : Set<String>(c.info->getMissingCodecs(c.streamNames)))
            codecs.push_back(codec.str());
        EXPECT_EQ(c.codecs, codecs) << c.name;
        EXPECT_EQ(c.message, c.info->getMissingCodecMessage(c.streamNames).str()) << c.name;
        EXPECT_EQ(c.reported, reports) << c.name;
    }
    // Without this the hook would stay installed for later tests in the same process. The checks
    // above are all non-fatal, so a failed row does not skip it.
    MediaInfo::setMissingCodecHook(MediaInfo::MissingCodecHook());
}
