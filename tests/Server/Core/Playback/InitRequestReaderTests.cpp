/*
 * Checks how a client's JSON request becomes an InitRequest, and which subtitle references a
 * client may choose. The fixture puts files into a share that only alice may see, and requests
 * name them by serialized item id. parseInitRequest resolves that id for the given user and fills
 * in the remaining fields; the cases cover defaults, given values, refusals and wrong JSON types.
 * The last test needs no share: it lists references in a MediaInfo and compares what
 * listedSubtitleReference gives back.
 */
#include "Server/Core/Playback/InitRequestReader.h"
#include "Server/Core/Model/MediaInfoKeys.h"
#include "tests/Server/Core/Library/FileSystemLoaderFixture.h"

#include <json/reader.h>

#include <gtest/gtest.h>

using namespace LoaderTest;
using Ombrik::Talveen::Subtitles::SubtitleReference;
using Ombrik::Talveen::Transcoding::InitRequest;

namespace {

// Malformed text makes the extraction throw, so a typing error in a test's JSON does not pass as
// an empty request.
Json::Value parsed(const std::string& text)
{
    Json::Value value;
    std::istringstream stream(text);
    stream >> value;
    return value;
}

// Copies the list into a type that the test macros can compare and print, keeping order and
// duplicates.
std::vector<std::string> strings(const InitRequest::StringList& list)
{
    std::vector<std::string> result;
    for (const String& entry : list)
        result.push_back(entry.str());
    return result;
}

// A share "s" that alice may see, with a video, a text file and a folder.
class InitRequestReaderTest : public SharesFixture
{
protected:
    void SetUp() override
    {
        SharesFixture::SetUp();
        registeredLoader();
        write("s/film.mkv");
        write("s/notes.txt");
        folder("s/sub");
        addShare("s", "S", base + "/s", {"alice"});
    }

    static Json::Value requestFor(const std::string& relative)
    {
        // The path need not exist: the refusal test also asks for a missing file and for one
        // outside the share.
        Json::Value request(Json::objectValue);
        request["itemId"] = itemAt("s", relative).serialize().str();
        return request;
    }
};

} // namespace

TEST_F(InitRequestReaderTest, ItemIdAloneGivesTheDefaults)
{
    InitRequest request;
    String error;
    ASSERT_TRUE(parseInitRequest(request, requestFor("film.mkv"), String("alice"), error)) << error.str();
    EXPECT_EQ(request.filePath.str(), base + "/s/film.mkv");
    EXPECT_EQ(request.deinterlaceMode, 1);
    // Surround mode 2 is the default, as a request without profiles or a surround flag counts as
    // permitted.
    EXPECT_EQ(request.surroundMode, 2);
    EXPECT_FALSE(request.encrypted);
    EXPECT_FALSE(request.allowSoftSubtitles);
    EXPECT_TRUE(request.videoStreamName.isEmpty());
    EXPECT_TRUE(request.videoProfiles->empty());
    EXPECT_TRUE(request.subtitleReference == SubtitleReference());
    EXPECT_EQ(request.audioGain, 0.0);
    EXPECT_TRUE(request.clientId.isEmpty());
    EXPECT_TRUE(error.isEmpty());
}

TEST_F(InitRequestReaderTest, EveryFieldIsRead)
{
    Json::Value object = requestFor("film.mkv");
    // The fractions, such as 0.75 and -0.25, are exact in binary, so the checks below can compare
    // them with ==.
    const Json::Value fields = parsed(R"({
        "videoStreamName": "video_0", "audioStreamName": "audio_1", "audioGain": 1.5, "audioOffset": -0.25,
        "subtitleOffset": 2.5, "subtitleScaleAdjustment": 0.75, "subtitleColor": "#FFFF00",
        "pixelAspectRatioOverrideNumerator": 4, "pixelAspectRatioOverrideDenominator": 3,
        "allowSoftSubtitles": true, "externalSubtitlesEncoding": "ISO-8859-1", "forceDeinterlacing": true,
        "encrypted": true, "videoProfiles": ["2000"], "alternativeAudioProfiles": ["128", "ac-3", "128"],
        "mainAudioProfiles": ["128"], "keepPlaybackIds": ["session1-x", "session2-y"],
        "clientId": "forged", "userName": "forged"})");
    for (const auto& key : fields.getMemberNames())
        object[key] = fields[key];

    InitRequest request;
    String error;
    ASSERT_TRUE(parseInitRequest(request, object, String("alice"), error));
    EXPECT_EQ(request.videoStreamName, "video_0");
    EXPECT_EQ(request.audioStreamName, "audio_1");
    EXPECT_EQ(request.audioGain, 1.5);
    EXPECT_EQ(request.audioOffset, -0.25);
    EXPECT_EQ(request.subtitleOffset, 2.5);
    EXPECT_EQ(request.subtitleScaleAdjustment, 0.75f);
    EXPECT_EQ(request.subtitleColor, "#FFFF00");
    EXPECT_EQ(request.pixelAspectRatioOverrideNumerator, 4);
    EXPECT_EQ(request.pixelAspectRatioOverrideDenominator, 3);
    EXPECT_TRUE(request.allowSoftSubtitles);
    EXPECT_EQ(request.externalSubtitlesEncoding, "ISO-8859-1");
    // forceDeinterlacing moves the mode from its default 1 to 2.
    EXPECT_EQ(request.deinterlaceMode, 2);
    EXPECT_TRUE(request.encrypted);
    EXPECT_EQ(strings(request.videoProfiles), (std::vector<std::string>{"2000"}));
    // The second "128" must survive: the list keeps order and duplicates.
    EXPECT_EQ(strings(request.alternativeAudioProfiles), (std::vector<std::string>{"128", "ac-3", "128"}));
    EXPECT_EQ(strings(request.mainAudioProfiles), (std::vector<std::string>{"128"}));
    EXPECT_EQ(strings(request.keepPlaybackIds), (std::vector<std::string>{"session1-x", "session2-y"}));
    EXPECT_EQ(request.surroundMode, 2);
    // Identity comes from the connection, never from the request.
    EXPECT_TRUE(request.clientId.isEmpty());
    EXPECT_TRUE(request.userName.isEmpty());
}

TEST_F(InitRequestReaderTest, SurroundNeedsPermissionAndSingleProfiles)
{
    // The mode is 2 unless surround is switched off or a list offers a choice. A missing flag
    // counts as allowed and so do missing profiles, which is why {} gives 2. Two video profiles
    // give 0 despite a true flag, and so do two main audio profiles without one.
    const struct
    {
        const char* fields;
        int surroundMode;
    } cases[] = {
        {R"({})", 2},
        {R"({"allowSurroundSound": true, "videoProfiles": ["2000"], "mainAudioProfiles": ["128"]})", 2},
        {R"({"allowSurroundSound": false})", 0},
        {R"({"allowSurroundSound": true, "videoProfiles": ["2000", "800"]})", 0},
        {R"({"mainAudioProfiles": ["128", "64"]})", 0},
    };
    for (const auto& c : cases) {
        Json::Value object = requestFor("film.mkv");
        const Json::Value fields = parsed(c.fields);
        for (const auto& key : fields.getMemberNames())
            object[key] = fields[key];
        InitRequest request;
        String error;
        ASSERT_TRUE(parseInitRequest(request, object, String("alice"), error)) << c.fields;
        EXPECT_EQ(request.surroundMode, c.surroundMode) << c.fields;
    }
}

TEST_F(InitRequestReaderTest, ItemsThatAreNoPlayableFileOfTheUserAreInvalid)
{
    // Each case has its own reason for refusal, yet all must end in the same error text, so the
    // answer does not tell a missing file from a share the user may not see.
    const struct
    {
        Json::Value object;
        const char* user;
        const char* label;
    } cases[] = {
        {requestFor("film.mkv"), "mallory", "share the user may not see"},
        {requestFor("film.mkv"), "", "no user"},
        {requestFor("notes.txt"), "alice", "no video"},
        {requestFor("sub"), "alice", "a folder"},
        {requestFor("missing.mkv"), "alice", "missing file"},
        {requestFor("../s/film.mkv"), "alice", "outside the share"},
        {parsed(R"({"itemId": "not an id", "encrypted": true})"), "alice", "no item id"},
        {Json::Value(), "alice", "no request at all"},
    };
    for (const auto& c : cases) {
        InitRequest request;
        String error;
        EXPECT_FALSE(parseInitRequest(request, c.object, String(c.user), error)) << c.label;
        EXPECT_EQ(error, "Invalid file.") << c.label;
        EXPECT_TRUE(request.filePath.isEmpty()) << c.label;
        // The case without a valid id asks for encryption, so a false here shows that the other
        // fields are not applied once the id has failed.
        EXPECT_FALSE(request.encrypted) << c.label;
    }
}

TEST_F(InitRequestReaderTest, WrongJsonTypesThrow)
{
    Json::Value object = requestFor("film.mkv");
    object["videoStreamName"] = Json::Value(Json::objectValue);
    InitRequest request;
    String error;
    // An object where a string belongs is not reported through error and a false result; the JSON
    // library's exception passes through, so callers have to expect it.
    EXPECT_THROW(parseInitRequest(request, object, String("alice"), error), Json::LogicError);
}

TEST(ListedSubtitleReferenceTest, OnlyTheItemsOwnReferencesAreUsed)
{
    SubtitleReference external;
    external.setType(SubtitleReference::ExternalFile);
    external.setMimeType("application/x-subrip");
    external.setLanguageCode("en");
    external.setPath("/media/s/film.en.srt");
    SubtitleReference embedded;
    embedded.setType(SubtitleReference::EmbeddedStream);
    embedded.setMimeType("application/x-subrip");
    embedded.setStreamName("subtitle_2");

    AutoPtr<MediaInfo> mediaInfo(new MediaInfo);
    int number = 0;
    for (const SubtitleReference& listed : {external, embedded}) {
        // The streams are named subref0 and subref1; the reference itself sits in a property as
        // serialized text.
        AutoPtr<MediaInfo::Stream> stream(
            new MediaInfo::Stream(MediaInfo::eSubtitleReferenceStream, "subref" + std::to_string(number++)));
        stream->setProperty(MediaInfoKeys::SubtitleReference, Value(listed.serialize()));
        mediaInfo->addStream(stream);
    }

    // What the client sent back, read from the server's own text.
    for (const SubtitleReference& listed : {external, embedded}) {
        SubtitleReference fromClient;
        // The reference goes through text and back, as a client's copy would, and must still equal
        // the listed one.
        ASSERT_TRUE(fromClient.deserialize(listed.serialize()));
        EXPECT_TRUE(listedSubtitleReference(fromClient, mediaInfo.get()) == listed);
    }

    // A path the item does not list, or a changed stream name, gives no subtitles at all.
    SubtitleReference elsewhere = external;
    elsewhere.setPath("/etc/shadow");
    // Each altered copy differs from a listed reference in one field only, so that field has to
    // take part in the match.
    SubtitleReference otherStream = embedded;
    otherStream.setStreamName("subtitle_9");
    for (const SubtitleReference& forged : {elsewhere, otherStream}) {
        EXPECT_TRUE(listedSubtitleReference(forged, mediaInfo.get()) == SubtitleReference());
        // Without media info nothing is listed, so the reference is turned down as well.
        EXPECT_TRUE(listedSubtitleReference(forged, nullptr) == SubtitleReference());
    }
}
