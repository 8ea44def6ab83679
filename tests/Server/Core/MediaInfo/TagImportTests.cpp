// The audio tag import over music files made at test time (ffmpeg, finished with mutagen),
// checked against what mutagen and ffprobe read from the same files.

#include "Server/Core/MediaInfo/ImportFactory.h"
#include "Server/Core/Model/FileResourceHash.h"
#include "Server/Core/Model/MediaInfoKeys.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/Logging/WarningSink.h"
#include "tests/support/ReferenceResourceHash.h"
#include "tests/support/Sanitizers.h"

#include <json/reader.h>
#include <json/value.h>

#include <taglib/mpegfile.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Imports music files and compares the records with what a Python script, using mutagen and
// ffprobe, reads from the same files. The table of importCases drives the main test: its expected
// values are literals or "@path" references, which resolve looks up in the reader's JSON and
// mismatch compares by type and value. Further tests cover bitrates, the command-line program and
// parallel imports. Damaged and oversized files go through runProgram in a child process, so that
// a crash, a hang or a high memory peak can be measured from outside. The declaration below
// supplies the environment handed to that child.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Talveen::Model::ImportFactory;
using Ombrik::Talveen::Model::MediaInfo;
using Ombrik::Talveen::Model::Value;
using Ombrik::TestSupport::commandOutput;
namespace Keys = Ombrik::Talveen::Model::MediaInfoKeys;

// The build passes the path of the Python script as a macro. Its first argument picks the job:
// "make" and "hostile" write files into a folder, "read" prints JSON about files.
const std::string kScript = MUSIC_FIXTURES;

// Inside single quotes the shell treats nothing as special except the closing quote. A quote in
// the text therefore ends the string, adds an escaped quote and opens a new string: a'b becomes
// 'a'\''b'.
std::string shellQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Why the fixtures cannot be made here, or empty.
std::string missingTools()
{
    int status = -1;
    commandOutput("/usr/bin/python3 -c 'import mutagen' 2>/dev/null", &status);
    if (status != 0)
        return "python3-mutagen is not installed (scripts/install-dependencies.sh installs it)";
    // The status of a pipeline is that of its last command, so this is zero only when grep finds
    // the encoder in the list. A missing ffmpeg gives grep no input and ends in the same message.
    commandOutput("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libmp3lame", &status);
    if (status != 0)
        return "ffmpeg with libmp3lame is not installed (scripts/install-dependencies.sh installs it)";
    return {};
}

// Bad JSON marks the test as failed but does not stop it: the caller goes on with whatever value
// was parsed, null at worst. The message is cut to 200 characters to keep the log readable.
Json::Value parseJson(const std::string& text)
{
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &value, &errors))
        ADD_FAILURE() << "not JSON (" << errors << "): " << text.substr(0, 200);
    return value;
}

fs::path makeTemporaryFolder(const char* name)
{
    std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// What mutagen and ffprobe read from each file, by file name.
Json::Value readWithMutagen(const fs::path& folder, const std::vector<std::string>& names)
{
    // The script is started inside the folder, so it gets bare file names, and these are the keys
    // under which the tests look up its results.
    std::string command = "cd " + shellQuoted(folder.string()) + " && /usr/bin/python3 " + shellQuoted(kScript) + " read";
    for (const std::string& name : names)
        command += " " + shellQuoted(name);
    return parseJson(commandOutput(command));
}

// A reader value by path: "id3v2/TIT2", "apic/1/sha1".
Json::Value readerValue(const Json::Value& file, const std::string& path)
{
    // Walks down one part at a time: for "apic/1/sha1" it takes the member "apic", then element 1,
    // then the member "sha1". A missing member or index gives null, as does a path that goes on
    // below a plain value. A part used on an array must be a number, or stoul throws.
    Json::Value value = file;
    std::istringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/'))
    {
        if (value.isArray())
            value = value.get(Json::ArrayIndex(std::stoul(part)), Json::Value());
        else if (value.isObject())
            value = value.get(part, Json::Value());
        else
            return Json::Value();
    }
    return value;
}

// "" when the value is what was expected; otherwise what differs. A JSON null expects the
// empty value; an object {"mime", "sha1"} a picture.
std::string mismatch(const Value& value, const Json::Value& expected)
{
    std::ostringstream out;
    // The text is put together before the comparison because each branch below may return it. Type
    // and content must both fit, so the text "7" does not pass for the number 7.
    out << "got " << value.toString().str() << " of type " << value.type() << ", expected " << expected.toStyledString();
    if (expected.isNull())
        return value.type() == Value::eEmpty ? "" : out.str();
    if (expected.isString())
        return value.type() == Value::eString && value.stringValue().str() == expected.asString() ? "" : out.str();
    if (expected.isBool())
        return value.type() == Value::eBoolean && value.boolValue() == expected.asBool() ? "" : out.str();
    if (expected.isNumeric())
        return value.type() == Value::eNumber && value.numberValue() == expected.asDouble() ? "" : out.str();
    if (expected.isObject())
    {
        // The type is tested first, so the MIME type and the bytes are compared only for a buffer.
        // The picture itself is compared by its SHA-1, as the reader gives no bytes.
        const bool same = value.type() == Value::eBuffer && value.mimeType().str() == expected["mime"].asString()
            && value.bufferValue().sha1Hex().str() == expected["sha1"].asString();
        return same ? "" : out.str() + " (picture sha1 " + value.bufferValue().sha1Hex().str() + ")";
    }
    return "unsupported expectation";
}

// Expected values: a literal, or a text "@path" naming what the reader found.
Json::Value resolve(const Json::Value& expected, const Json::Value& reader)
{
    // "@mp4/disk/0" loses its first character and the rest is looked up. A path the reader does
    // not know gives null, which mismatch then takes as a demand for an empty value, so a mistyped
    // path shows up as a mismatch wherever the import found something.
    if (expected.isString() && expected.asString().rfind('@', 0) == 0)
        return readerValue(reader, expected.asString().substr(1));
    // Members are resolved one by one, so a picture can combine the literal "image/jpeg" with the
    // SHA-1 found by the reader.
    if (expected.isObject())
    {
        Json::Value resolved(Json::objectValue);
        for (const std::string& member : expected.getMemberNames())
            resolved[member] = resolve(expected[member], reader);
        return resolved;
    }
    return expected;
}

// Builds the object form that mismatch reads as a picture. Either argument may be a literal or an
// "@path".
Json::Value picture(const char* mime, const char* sha1)
{
    Json::Value value(Json::objectValue);
    value["mime"] = mime;
    value["sha1"] = sha1;
    return value;
}

using Expectations = std::vector<std::pair<std::string, Json::Value>>;

// One import and what must hold for its record. A file may have several rows, for example with and
// without artwork, and a key may stand twice in a list to be checked against both the reader and a
// literal. An empty list checks nothing.
struct ImportCase
{
    const char* file;
    // Passed on to the import; without it a record must carry no picture, even when the file has
    // one.
    bool artwork;
    // The import is expected to hand back no record at all; the lists below are then not looked
    // at.
    bool isNull;
    Expectations record; // keys on the record
    Expectations stream; // keys on the one stream
    std::vector<std::string> absent; // record keys; "stream:" names a key of the stream
};

// As an expected value this means that the property exists and is empty. A property that must not
// exist belongs in the absent list instead.
const Json::Value kEmpty(Json::nullValue);

// The expectations for the three tag families and their precedence rules.
const std::vector<ImportCase>& importCases()
{
    static const Expectations mp3Format = {{Keys::MimeType, "audio/mpeg"}, {Keys::FormatDescription, "MP3"}};
    // The short format description is expected on the stream; the row for id3v1.mp3 requires that
    // the record itself lacks it.
    static const Expectations mp3Stream = {{Keys::MimeType, "audio/mpeg"},
                                           {Keys::CodecDescription, "MPEG-1 Layer 3"},
                                           {Keys::FormatDescription, "MP3"},
                                           {Keys::FormatDescriptionShort, "MP3"}};
    static const Expectations m4aTags = {
        {Keys::Name, "@mp4/\xC2\xA9nam"},       {Keys::Album, "@mp4/\xC2\xA9" "alb"},
        {Keys::Artist, "@mp4/\xC2\xA9" "ART"},  {Keys::AlbumArtist, "@mp4/aART"},
        {Keys::NameSort, "@mp4/sonm"},          {Keys::AlbumSort, "@mp4/soal"},
        {Keys::ArtistSort, "@mp4/soar"},        {Keys::AlbumArtistSort, "@mp4/soaa"},
        {Keys::Composer, "@mp4/\xC2\xA9wrt"},   {Keys::ComposerSort, "@mp4/soco"},
        {Keys::AlbumVolumeNumber, "@mp4/disk/0"}, {Keys::TrackNumber, "@mp4/trkn/0"},
        {Keys::ShowName, "@mp4/tvsh"},          {Keys::ShowNameSort, "@mp4/sosn"},
        // unsigned integer items: TagLib gives no string for them
        {Keys::ShowSeasonNumber, kEmpty},       {Keys::ShowEpisodeNumber, kEmpty},
        {Keys::Gapless, "@mp4/pgap"},           {Keys::Description, "@mp4/desc"},
        {Keys::Lyrics, "@mp4/\xC2\xA9lyr"},     {Keys::Copyright, "@mp4/cprt"},
        {Keys::Genre, "@mp4/\xC2\xA9gen"},      {Keys::Year, 2009},
        {Keys::FormatDescriptionShort, "M4A"}};
    // ArtworkHash is listed although aac.m4a is also imported with artwork: for M4A files the
    // picture arrives without a hash. The MIME type is likewise expected on the stream and not on
    // the record.
    static const std::vector<std::string> m4aAbsent = {Keys::TrackCount, Keys::AlbumVolumeCount, Keys::ArtworkHash,
                                                       Keys::MimeType, Keys::Encrypted, Keys::Comment};
    // The first list is taken by value, so the shared static lists stay unchanged.
    auto join = [](Expectations a, const Expectations& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Builds a row for files whose track and volume fields carry the same number and count. A null
    // count means that both count keys must be missing, which differs from a count of 0:
    // trck_7_.mp3 must have TrackCount 0, while trck_7.mp3 must have no TrackCount.
    auto pair = [](const char* file, Json::Value number, Json::Value count) {
        Expectations record = {{Keys::TrackNumber, number}, {Keys::AlbumVolumeNumber, number}};
        std::vector<std::string> absent;
        if (count.isNull())
            absent = {Keys::TrackCount, Keys::AlbumVolumeCount};
        else
            record.insert(record.end(), {{Keys::TrackCount, count}, {Keys::AlbumVolumeCount, count}});
        return ImportCase{file, false, false, record, {}, absent};
    };

    // The rows for MP3 show the order of the tags. In v1v2ape.mp3 the title comes from the APE
    // tag, the artist from ID3v2 and the album from ID3v1, so a field missing in a stronger tag
    // falls back to a weaker one. For apic_3_6.mp3 the second picture is chosen, not the first in
    // the file. Text that is no number still gives a property: day_abc.m4a has Year 0 and
    // trck_x.mp3 has TrackNumber 0.
    static const std::vector<ImportCase> cases = {
        {"text.mp3", true, true, {}, {}, {}},
        {"short.mp3", false, true, {}, {}, {}},
        {"id3v1.mp3", false, false,
         join({{Keys::Name, "@id3v1/title"},
               {Keys::Artist, "@id3v1/artist"},
               {Keys::Album, "@id3v1/album"},
               {Keys::Comment, "@id3v1/comment"},
               {Keys::Genre, "Rock"},
               {Keys::Year, 1999},
               {Keys::TrackNumber, "@id3v1/track"}},
              mp3Format),
         mp3Stream,
         {Keys::TrackCount, Keys::Encrypted, Keys::Artwork, Keys::NameSort, Keys::FormatDescriptionShort}},
        {"v1v2.mp3", true, false,
         join({{Keys::Name, "@id3v2/TIT2"},
               {Keys::Artist, "@id3v2/TPE1"},
               {Keys::Album, "@id3v2/TALB"},
               {Keys::Composer, "@id3v2/TCOM"},
               {Keys::Description, "@id3v2/TIT3"},
               {Keys::AlbumArtist, "@id3v2/TPE2"},
               {Keys::AlbumArtistSort, "@id3v2/TSO2"},
               {Keys::AlbumSort, "@id3v2/TSOA"},
               {Keys::ComposerSort, "@id3v2/TSOC"},
               {Keys::ArtistSort, "@id3v2/TSOP"},
               {Keys::NameSort, "@id3v2/TSOT"},
               {Keys::Lyrics, "@id3v2/USLT"},
               {Keys::Year, 2004},
               {Keys::Genre, "@id3v2/TCON"},
               // the ID3v2 tag has no comment and no track: the ID3v1 values stay
               {Keys::Comment, "@id3v1/comment"},
               {Keys::TrackNumber, "@id3v1/track"}},
              mp3Format),
         mp3Stream,
         {Keys::Artwork, Keys::ArtworkHash, Keys::TrackCount}},
        {"v1v2ape.mp3", false, false,
         {{Keys::Name, "@ape/title"}, {Keys::Artist, "@id3v2/TPE1"}, {Keys::Album, "@id3v1/album"}},
         {},
         {}},
        pair("trck_7_12.mp3", 7, 12),
        pair("trck_7.mp3", 7, kEmpty),
        pair("trck__12.mp3", 0, 12),
        pair("trck_7_.mp3", 7, 0),
        pair("trck_7_12_3.mp3", 7, 12),
        pair("trck_x.mp3", 0, kEmpty),
        {"comm.mp3", false, false, {{Keys::Comment, "@comm/0"}, {Keys::Comment, "Comment with a description"}}, {}, {}},
        {"apic_3_6.mp3", true, false,
         {{Keys::Artwork, picture("@apic/1/mime", "@apic/1/sha1")},
          {Keys::Artwork, picture("image/jpeg", "@apic/1/sha1")},
          {Keys::ArtworkHash, "@apic/1/sha1"}},
         {},
         {}},
        {"apic_3_6.mp3", false, false, {}, {}, {Keys::Artwork, Keys::ArtworkHash}},
        {"apic_0.mp3", true, false,
         {{Keys::Artwork, picture("image/jpg", "@apic/0/sha1")}, {Keys::ArtworkHash, "@apic/0/sha1"}},
         {},
         {}},
        {"aac.m4a", true, false,
         join(m4aTags, {{Keys::Artwork, picture("image/png", "@covr/0/sha1")},
                        {Keys::FormatDescription, "MPEG-4 AAC"}}),
         {{Keys::MimeType, "audio/mpeg"}, {Keys::CodecDescription, "MPEG-4 AAC"}},
         m4aAbsent},
        {"aac.m4a", false, false, {}, {}, {Keys::Artwork, Keys::ArtworkHash}},
        {"alac.m4a", false, false,
         join(m4aTags, {{Keys::FormatDescription, "MPEG-4 Apple Lossless"}}),
         {{Keys::MimeType, "audio/x-alac"}, {Keys::CodecDescription, "MPEG-4 Apple Lossless"}},
         m4aAbsent},
        {"day_99.m4a", false, false, {{Keys::Year, 99}}, {}, {}},
        {"day_abc.m4a", false, false, {{Keys::Year, 0}}, {}, {}},
        {"short.m4a", false, false, {{Keys::Duration, 0}}, {}, {}},
        {"drms.m4a", false, false, {{Keys::Encrypted, true}, {Keys::Name, "@mp4/\xC2\xA9nam"}}, {}, {}},
        // a CRC is no encryption
        {"crc.mp3", false, false, mp3Format, mp3Stream, {Keys::Encrypted}},
        {"generic.flac", true, false,
         {{Keys::Name, "@vorbis/title"},
          {Keys::Artist, "@vorbis/artist"},
          {Keys::Album, "@vorbis/album"},
          {Keys::Genre, "@vorbis/genre"},
          {Keys::Comment, "@vorbis/description"},
          {Keys::Year, 2011},
          {Keys::TrackNumber, 4}},
         {},
         {Keys::MimeType, Keys::FormatDescription, Keys::Artwork, "stream:MimeType", "stream:CodecDescription",
          "stream:FormatDescription"}},
        {"generic.ogg", false, false,
         {{Keys::Name, "@vorbis/title"},
          {Keys::Artist, "@vorbis/artist"},
          {Keys::Album, "@vorbis/album"},
          {Keys::Year, 2012},
          {Keys::TrackNumber, 6}},
         {},
         {Keys::MimeType, Keys::FormatDescription, "stream:MimeType", "stream:CodecDescription"}},
    };
    return cases;
}

// Makes the files and reads them with the outside tools once for the suite; the tests share the
// results and do not change the files.
class TagImportTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        skipReason = missingTools();
        if (!skipReason.empty())
            return;
        folder = makeTemporaryFolder("ombrik-tag-import");
        int status = -1;
        commandOutput("/usr/bin/python3 " + shellQuoted(kScript) + " make " + shellQuoted(folder.string()), &status);
        if (status != 0)
        {
            // The folder is already set at this point, so TearDownTestSuite removes what was made
            // before the failure.
            skipReason = "making the music files failed";
            return;
        }
        std::vector<std::string> names;
        // The names are listed from the folder, so a file added to the script is read without a
        // change here.
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        reader = readWithMutagen(folder, names);
    }

    static void TearDownTestSuite()
    {
        if (!folder.empty())
            fs::remove_all(folder);
    }

    void SetUp() override
    {
        // The suite setup just records why it stopped. Each test then skips with that reason,
        // before it touches the files or the reader's values.
        if (!skipReason.empty())
            GTEST_SKIP() << skipReason;
    }

    static std::string path(const std::string& name) { return (folder / name).string(); }

    static inline std::string skipReason;
    static inline fs::path folder;
    static inline Json::Value reader;
};

// What holds for every record the import hands back.
void checkRecord(const AutoPtr<MediaInfo>& info, const std::string& path, const Json::Value& probe)
{
    EXPECT_EQ(info->getMediaInfoType(), 3);
    // A failed ASSERT in a helper leaves the helper only, not the test. The caller therefore
    // counts the streams again before it takes the first one.
    ASSERT_EQ(info->getStreams().size(), 1u);
    const AutoPtr<MediaInfo::Stream> stream = info->getStreams()[0];
    EXPECT_EQ(stream->getType(), MediaInfo::eAudioStream);
    EXPECT_TRUE(info->hasPropertyOfType(Keys::Duration, Value::eNumber));
    EXPECT_TRUE(stream->hasPropertyOfType(Keys::AverageBitrate, Value::eNumber));
    EXPECT_EQ(info->getResourceHash(), Ombrik::Talveen::Model::fileResourceHash(path));
    // The line above compares with the program's own hash function; this one compares with a
    // separate implementation, so a mistake shared by the import and that function would still
    // show.
    EXPECT_EQ(info->getResourceHash().str(), Ombrik::TestSupport::referenceResourceHash(path));
    // The figures from ffprobe are left out when it gave none for the file, or when the record is
    // marked as encrypted.
    if (probe.isObject() && !info->isEncrypted())
    {
        // The record keeps whole seconds, rounded down: a probed length of 2.9 has to give exactly
        // 2.
        EXPECT_EQ(info->getProperty(Keys::Duration, Value::empty()).numberValue(),
                  std::floor(probe["duration"].asDouble()));
        EXPECT_EQ(stream->getProperty(Keys::SampleRate, Value::empty()).numberValue(), probe["sample_rate"].asDouble());
        EXPECT_EQ(stream->getProperty(Keys::Channels, Value::empty()).numberValue(), probe["channels"].asDouble());
    }
}

TEST_F(TagImportTest, FilesImportByTheirTagsAndPrecedenceRules)
{
    for (const ImportCase& c : importCases())
    {
        // The same file occurs with and without artwork, so the trace names both; the key in a
        // message alone would not tell which row failed.
        SCOPED_TRACE(std::string(c.file) + (c.artwork ? " with artwork" : " without artwork"));
        const AutoPtr<MediaInfo> info = ImportFactory::instance().createMediaInfo(path(c.file), c.artwork);
        if (c.isNull)
        {
            EXPECT_FALSE(info);
            continue;
        }
        // This ends the whole test and not just the row, so the rows after a missing record are
        // not checked in that run.
        ASSERT_TRUE(info);
        const Json::Value& fileReader = reader[c.file];
        checkRecord(info, path(c.file), fileReader["probe"]);
        ASSERT_EQ(info->getStreams().size(), 1u);
        const AutoPtr<MediaInfo::Stream> stream = info->getStreams()[0];
        // M4A streams carry a number in their name, the streams of other files do not.
        EXPECT_EQ(stream->getName(), std::string(c.file).ends_with(".m4a") ? "audio_0" : "audio");

        for (const auto& [key, expected] : c.record)
        {
            const Json::Value want = resolve(expected, fileReader);
            // Checked apart from the value because getProperty hands back the given empty value
            // when the key is missing. For an expected kEmpty the comparison below would then pass
            // without the property being there.
            EXPECT_TRUE(info->hasProperty(key)) << key;
            EXPECT_EQ(mismatch(info->getProperty(key, Value::empty()), want), "") << key;
        }
        for (const auto& [key, expected] : c.stream)
        {
            const Json::Value want = resolve(expected, fileReader);
            EXPECT_TRUE(stream->hasProperty(key)) << "stream " << key;
            EXPECT_EQ(mismatch(stream->getProperty(key, Value::empty()), want), "") << "stream " << key;
        }
        for (const std::string& key : c.absent)
        {
            // The prefix "stream:" has seven characters; what follows is the key to look for on
            // the stream.
            if (key.rfind("stream:", 0) == 0)
                EXPECT_FALSE(stream->hasProperty(key.substr(7))) << "stream " << key;
            else
                EXPECT_FALSE(info->hasProperty(key)) << key;
        }
    }
}

// These files get no codec or format description, as the table requires, so this test makes sure
// that the numeric stream values are there all the same and above zero.
TEST_F(TagImportTest, GenericFilesCarryTheirAudioPropertiesOnly)
{
    for (const char* file : {"generic.flac", "generic.ogg"})
    {
        SCOPED_TRACE(file);
        const AutoPtr<MediaInfo> info = ImportFactory::instance().createMediaInfo(path(file), true);
        ASSERT_TRUE(info);
        const AutoPtr<MediaInfo::Stream> stream = info->getStreams()[0];
        for (const char* key : {Keys::SampleRate, Keys::Channels, Keys::NominalBitrate})
        {
            EXPECT_TRUE(stream->hasPropertyOfType(key, Value::eNumber)) << key;
            EXPECT_GT(stream->getProperty(key, Value::empty()).numberValue(), 0) << key;
        }
    }
}

// TagLib reports kilobits per second and the import keeps them, so the average estimated from
// the nominal figure is in kbit/s too.
TEST_F(TagImportTest, BitratesStayInKilobitsPerSecond)
{
    const struct
    {
        const char* file;
        double encoded; // kbit/s given to the encoder
    } cases[] = {{"bare.mp3", 128}, {"aac.m4a", 96}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file);
        const AutoPtr<MediaInfo> info = ImportFactory::instance().createMediaInfo(path(c.file), false);
        ASSERT_TRUE(info);
        const AutoPtr<MediaInfo::Stream> stream = info->getStreams()[0];
        const double nominal = stream->getProperty(Keys::NominalBitrate, Value::empty()).numberValue();
        // An encoder meets its target rate only roughly, so a tenth either way is accepted: 115.2
        // to 140.8 for 128. A value in bits per second would be a thousand times too large and
        // fail.
        EXPECT_NEAR(nominal, c.encoded, c.encoded * 0.1);
        // Compared exactly, because the average is taken over from the nominal figure and not
        // measured.
        EXPECT_EQ(stream->getProperty(Keys::AverageBitrate, Value::empty()).numberValue(), nominal);
    }
}

TEST_F(TagImportTest, CrcProtectedFramesAreNoEncryption)
{
    // The fixture really announces a CRC in its frame headers.
    TagLib::MPEG::File file(path("crc.mp3").c_str());
    ASSERT_TRUE(file.isValid());
    ASSERT_TRUE(file.audioProperties());
    // Proves the premise first. With a fixture that has no CRC, the check for Encrypted below
    // would pass without testing anything.
    EXPECT_TRUE(file.audioProperties()->protectionEnabled());
    const AutoPtr<MediaInfo> info = ImportFactory::instance().createMediaInfo(path("crc.mp3"), false);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->hasProperty(Keys::Encrypted));
}

// The program prints the record's JSON, or null.
TEST_F(TagImportTest, ProgramPrintsTheRecordFromOutside)
{
    // The build passes the path of the program as a macro. It is quoted because this test runs it
    // through the shell.
    const std::string program = shellQuoted(TAG_IMPORT);
    int status = -1;
    const Json::Value json = parseJson(commandOutput(program + " " + shellQuoted(path("outside.mp3")), &status));
    EXPECT_EQ(status, 0);
    const Json::Value& properties = json["properties"];
    EXPECT_EQ(properties["Name"].asString(), "Outside Title");
    EXPECT_EQ(properties["Artist"].asString(), "Outside Artist");
    EXPECT_EQ(properties["TrackNumber"].asDouble(), 7);
    EXPECT_EQ(properties["TrackCount"].asDouble(), 12);
    EXPECT_EQ(properties["MimeType"].asString(), "audio/mpeg");
    EXPECT_EQ(properties["FormatDescription"].asString(), "MP3");
    EXPECT_EQ(json["mediaInfoType"].asInt(), 3);
    EXPECT_EQ(json["resourceHash"].asString(), Ombrik::TestSupport::referenceResourceHash(path("outside.mp3")));

    // Pictures are printed on request only. The MIME type is the literal text "image/jpg", the
    // same value the table expects for this file.
    const std::string withArtwork = commandOutput(program + " " + shellQuoted(path("apic_0.mp3")) + " --artwork", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(parseJson(withArtwork)["properties"]["Artwork"]["mimeType"].asString(), "image/jpg");

    // A file that gives no record is not an error for the program: it prints null and exits with
    // 0, and a path that does not exist is treated the same way.
    EXPECT_EQ(commandOutput(program + " " + shellQuoted(path("text.mp3")), &status), "null\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(commandOutput(program + " " + shellQuoted(path("missing.mp3")), &status), "null\n");
    EXPECT_EQ(status, 0);
    // Wrong usage, here no file and below an unknown option, ends with 1. The error text is thrown
    // away so that it does not clutter the test output.
    commandOutput(program + " 2>/dev/null", &status);
    EXPECT_EQ(status, 1);
    commandOutput(program + " " + shellQuoted(path("outside.mp3")) + " --colour 2>/dev/null", &status);
    EXPECT_EQ(status, 1);
}

// Imports from several threads at once share nothing.
TEST_F(TagImportTest, ConcurrentImportsAgree)
{
    const std::vector<std::string> files = {"v1v2.mp3", "aac.m4a", "alac.m4a", "generic.flac"};
    std::vector<std::string> expected;
    // The expected texts come from this thread alone, before any other starts, so later
    // differences can be put down to the parallel runs.
    for (const std::string& file : files)
        expected.push_back(ImportFactory::instance().createMediaInfo(path(file), true)->toString().str());
    std::vector<std::thread> threads;
    // Every thread counts in its own element, so the counters need no lock, and they are read
    // after all threads have joined. With 4 threads, 10 rounds and 4 files this makes 160 imports.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round)
                for (std::size_t i = 0; i < files.size(); ++i)
                {
                    const AutoPtr<MediaInfo> info = ImportFactory::instance().createMediaInfo(path(files[i]), true);
                    if (!info || info->toString().str() != expected[i])
                        ++failures[t];
                }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// ---- Hostile files -------------------------------------------------------------------------

struct ChildRun
{
    // It also stays -1 when the child could not be started or was stopped at the deadline, so a
    // check for 0 covers these cases as well.
    int exitStatus = -1; // -1: killed or crashed
    double seconds = 0;
    // The peak resident memory of this child; Linux reports it in KiB.
    long maxRssKiB = 0;
    bool timedOut = false;
    std::string output;
    std::string errors;
};

// The program on one file in a child process, killed after the deadline.
ChildRun runProgram(const std::string& file, bool artwork, const fs::path& outputFile, double deadlineSeconds)
{
    ChildRun run;
    std::vector<std::string> arguments = {TAG_IMPORT, file};
    if (artwork)
        arguments.push_back("--artwork");
    std::vector<char*> argv;
    // The array points into the strings of the vector above. No argument may be added after this
    // loop, since a growing vector would move the strings and leave the pointers dangling.
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to a file and not to a pipe: nobody reads while the child runs, and a full pipe
    // would block it until the deadline. O_TRUNC removes the output of the run before, as the
    // tests pass the same file name each time.
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const fs::path errorFile = outputFile.string() + ".err";
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const auto start = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Without a child there is nothing to wait for. The result keeps its exit status of -1, which
    // the callers treat as a failure.
    if (spawned != 0)
        return run;

    int status = 0;
    rusage usage{};
    for (;;)
    {
        // WNOHANG makes the call return 0 at once while the child is running. wait4 is used
        // because it gives the resource usage of this one child, where getrusage would give the
        // largest peak of all children so far.
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (done == pid)
            break;
        // Tested after the wait, so a child that has just finished is taken as finished even if
        // the time is up.
        if (run.seconds > deadlineSeconds)
        {
            run.timedOut = true;
            kill(pid, SIGKILL);
            // The second call waits until the killed child is gone. It keeps a zombie from staying
            // behind and fills in the usage that is read below.
            wait4(pid, &status, 0, &usage);
            break;
        }
        // A short pause keeps the loop from using a full core; it also means that the measured
        // time can be about 2 ms too long.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run.maxRssKiB = usage.ru_maxrss;
    // A child ended by a signal has no exit code, so a crash leaves the -1 in place.
    if (!run.timedOut && WIFEXITED(status))
        run.exitStatus = WEXITSTATUS(status);
    // Both files are read after the child has ended, so their content is complete.
    std::ifstream in(outputFile);
    run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::ifstream errors(errorFile);
    run.errors.assign(std::istreambuf_iterator<char>(errors), std::istreambuf_iterator<char>());
    return run;
}

// Has a folder of its own with the files of the "hostile" job. No reader values are needed,
// because the tests ask for bounded behaviour and not for exact tags.
class TagImportHostileTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        skipReason = missingTools();
        if (!skipReason.empty())
            return;
        folder = makeTemporaryFolder("ombrik-tag-hostile");
        int status = -1;
        commandOutput("/usr/bin/python3 " + shellQuoted(kScript) + " hostile " + shellQuoted(folder.string()),
                      &status);
        if (status != 0)
            skipReason = "making the music files failed";
    }

    static void TearDownTestSuite()
    {
        if (!folder.empty())
            fs::remove_all(folder);
    }

    void SetUp() override
    {
        if (!skipReason.empty())
            GTEST_SKIP() << skipReason;
    }

    static inline std::string skipReason;
    static inline fs::path folder;
};

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& bytes)
{
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // a child opens the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

TEST_F(TagImportHostileTest, DamagedAndOversizedFilesGiveNullOrARecordInBoundedTimeAndMemory)
{
    const double kDeadlineSeconds = Ombrik::TestSupport::scaledSeconds(2.0);
    // This is 65536 KiB on top of what the program needs for a valid file, not a limit on its
    // total.
    constexpr long kMemoryBoundKiB = 64 * 1024;
    // ThreadSanitizer's shadow memory grows with every byte the child touches (several times
    // the byte itself), so the child's peak resident memory says nothing of the import's own.
    constexpr bool kMemoryBounded = !Ombrik::TestSupport::kThreadSanitizer;
    if (!kMemoryBounded)
        std::printf("ThreadSanitizer build: the import's peak memory is not checked (shadow memory)\n");

    // Each case: a file and whether artwork is imported.
    std::vector<std::pair<fs::path, bool>> cases;
    // The seed is fixed, so the same damage is done in every run and a failing file can be made
    // again.
    std::mt19937 random(54);
    for (const char* name : {"valid.mp3", "valid.m4a", "valid.flac"})
    {
        const std::string bytes = readFile(folder / name);
        const std::string extension = fs::path(name).extension().string();
        // Cuts the file at every 32nd part of its length: k = 0 gives an empty file, k = 16 the
        // first half and k = 31 all but the last part. Multiplying before dividing keeps the cuts
        // evenly spread. Artwork is asked for at even k, so both paths meet short files.
        for (int k = 0; k < 32; ++k)
        {
            const fs::path cut = folder / ("cut" + std::to_string(k) + "-" + name);
            writeFile(cut, bytes.substr(0, bytes.size() * k / 32));
            cases.emplace_back(cut, k % 2 == 0);
        }
        for (int v = 0; v < 8; ++v)
        {
            std::string damaged = bytes;
            // The number of overwritten bytes doubles from 4 at v = 0 to 512 at v = 7, from light
            // to heavy damage. Positions can repeat, so slightly fewer bytes may differ in the
            // end.
            const std::size_t count = std::size_t(4) << (v * 1);
            // The remainder needs a file that is not empty. Since C++17 the right side of the
            // assignment is evaluated first, so the order of the two random numbers is fixed too.
            for (std::size_t i = 0; i < count; ++i)
                damaged[random() % damaged.size()] = char(random() & 0xFF);
            const fs::path file = folder / ("random" + std::to_string(v) + "-" + name);
            writeFile(file, damaged);
            cases.emplace_back(file, true);
        }
    }
    // A file of this list that the script did not make is left out instead of failing the test.
    for (const char* name :
         {"id3_256mib.mp3", "atom_moov_4gib.m4a", "atom_top_4gib.m4a", "atom_ilst_4gib.m4a", "covr_17mib.m4a"})
        if (fs::exists(folder / name))
            cases.emplace_back(folder / name, true);
    // Runs both ways: without artwork the picture is to be passed over, with artwork it is met and
    // has to be refused within the same memory bound.
    cases.emplace_back(folder / "apic_64mib.mp3", false);
    cases.emplace_back(folder / "apic_64mib.mp3", true);

    // The program's own footprint, from a valid file.
    const ChildRun baseline = runProgram((folder / "valid.mp3").string(), true, folder / "out.json",
                                         Ombrik::TestSupport::scaledSeconds(10));
    // Must hold before anything is compared, since a baseline from a failed start would make every
    // difference below meaningless.
    ASSERT_EQ(baseline.exitStatus, 0);
    ASSERT_EQ(parseJson(baseline.output)["mediaInfoType"].asInt(), 3);

    // Counts the answers that are records. Null is allowed for any single file, so an import that
    // refused everything would pass the checks in the loop; the count after it rules that out.
    int records = 0;
    for (const auto& [file, artwork] : cases)
    {
        SCOPED_TRACE(file.filename().string() + (artwork ? " with artwork" : ""));
        const ChildRun run = runProgram(file.string(), artwork, folder / "out.json", kDeadlineSeconds);
        // Asked before the exit status, because a child stopped at the deadline also has -1 and
        // would be reported as a crash.
        ASSERT_FALSE(run.timedOut) << "no result within " << kDeadlineSeconds << " s";
        EXPECT_EQ(Ombrik::TestSupport::sanitizerReport(run.errors), "");
        ASSERT_EQ(run.exitStatus, 0) << "the import crashed or failed";
        const Json::Value json = parseJson(run.output);
        // Two answers are accepted: null, or a record of the audio type. Which one a damaged file
        // gives is left open.
        EXPECT_TRUE(json.isNull() || json["mediaInfoType"].asInt() == 3) << run.output.substr(0, 200);
        if (json.isObject())
        {
            ++records;
            EXPECT_EQ(json["streams"].size(), 1u);
        }
        if (kMemoryBounded)
        {
            // The baseline is taken off so that the program's own code and libraries do not count
            // against the bound.
            EXPECT_LE(run.maxRssKiB - baseline.maxRssKiB, kMemoryBoundKiB)
                << "peak " << run.maxRssKiB << " KiB beside " << baseline.maxRssKiB << " KiB for a valid file";
        }
    }
    // The cuts near the whole file and the lightly damaged ones still import.
    EXPECT_GT(records, 10);

}

// Pictures above 16 MiB are not copied into the record, and the refusal is logged once.
TEST_F(TagImportHostileTest, OversizedPicturesAreNotCopied)
{
    for (const char* name : {"apic_64mib.mp3", "covr_17mib.m4a"})
    {
        SCOPED_TRACE(name);
        // The sink is emptied by take further down, so the second file starts without the warning
        // of the first.
        Ombrik::TestSupport::WarningSink& warnings = Ombrik::TestSupport::warningsOf("core.tagImport");
        const AutoPtr<MediaInfo> info = ImportFactory::instance().createMediaInfo((folder / name).string(), true);
        ASSERT_TRUE(info);
        // The refusal concerns the picture only; the text tags of the same file are still
        // imported.
        EXPECT_TRUE(info->hasProperty(Keys::Name));
        EXPECT_FALSE(info->hasProperty(Keys::Artwork));
        EXPECT_FALSE(info->hasProperty(Keys::ArtworkHash));
        const std::vector<std::string> lines = warnings.take();
        // Exactly one line is required, and the check below reads its first element, so the test
        // stops here when there is none.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(name), std::string::npos) << lines[0];
    }
}

} // namespace
