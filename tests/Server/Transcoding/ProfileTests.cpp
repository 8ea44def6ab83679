/*
 * Table-driven checks of how transcoding and passthrough profiles get their codec string, bitrate
 * and passthrough flag. Transcoding profiles are built from a name, passthrough profiles from the
 * properties of a source stream, and a few profiles have fixed values. Each table row is fed to a
 * factory or constructor and the resulting profile is compared with the row. For named profiles
 * the warnings logged on the way are compared too, so the recording sink has to be emptied after
 * each row.
 */
#include "Server/Core/Model/MediaInfoKeys.h"
#include "Server/Transcoding/AudioPassthroughProfile.h"
#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Transcoding/SubtitlePassthroughProfile.h"
#include "Server/Transcoding/VideoIFramePassthroughProfile.h"
#include "Server/Transcoding/VideoIFrameProfile.h"
#include "Server/Transcoding/VideoPassthroughProfile.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"

#include "TranscodingHome.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

using namespace Ombrik::Talveen::Transcoding;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Model::MediaInfo;
using Ombrik::Talveen::Model::Value;
namespace Keys = Ombrik::Talveen::Model::MediaInfoKeys;

namespace {

// Gives the tests a sink that records what the category "transcoding.profile" logs, and a builder
// for video streams. The tests that count warnings rely on warnings() being called once per
// profile made.
class ProfileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sink = &TranscodingTests::recordingSink("transcoding.profile");
        // Drops whatever was recorded before this test, so that the first call of warnings() sees
        // this test's messages only.
        sink->take();
    }

    // The texts of the warnings logged since the last call.
    std::vector<std::string> warnings()
    {
        // take() empties the sink, so a second call without new logging returns an empty list.
        // Messages of other priorities are taken out as well and are lost to later calls.
        std::vector<std::string> texts;
        for (const auto& [priority, text] : sink->take()) {
            if (priority == Ombrik::Talveen::Logging::Message::Warning)
                texts.push_back(text);
        }
        return texts;
    }

    // A size of 0 means that the property is left off the stream, not that it is stored as 0. The
    // rows with 0x0 or 1920x0 therefore test a source whose picture size is unknown or half known.
    static AutoPtr<MediaInfo::Stream> videoStream(int width, int height)
    {
        AutoPtr<MediaInfo::Stream> stream(new MediaInfo::Stream(MediaInfo::eVideoStream, "video_0"));
        if (width)
            stream->setProperty(Keys::Width, Value(width));
        if (height)
            stream->setProperty(Keys::Height, Value(height));
        return stream;
    }

    // Set again in SetUp for each test; the fixture only points at the sink and does not delete
    // it.
    TranscodingTests::RecordingSink* sink = nullptr;
};

} // namespace

// Names are matched with their case, so "ac-3" is a profile of its own and "AC-3" is unknown.
// Other names are read as kbit/s with commas ignored: "1,000" gives 1000 * 1000 = 1000000 bit/s.
// Text that is no number, and "0", falls back to 128000 with a warning, while numbers outside 1 to
// 100000 kbit/s are clamped with another one. The row "4,294,968" would be 4294968000 bit/s, which
// wraps to a mere 704 in 32 bits.
TEST_F(ProfileTest, AudioTranscodingByName)
{
    const struct
    {
        const char* name;
        const char* codec;
        int bitrate;
        // Null means that no warning may be logged; otherwise the text must be the only warning.
        // Line breaks in a name are expected in escaped form, as the row "a\nb" shows.
        const char* warning;
    } cases[] = {
        {"ac-3", "ac-3", 640000, nullptr},
        {"192", "mp4a.40.2", 192000, nullptr},
        {"32", "mp4a.40.2", 32000, nullptr},
        {"1,000", "mp4a.40.2", 1000000, nullptr},
        {"AC-3", "mp4a.40.2", 128000, "Unknown audio profile 'AC-3', using default (128kbit/s)"},
        {"", "mp4a.40.2", 128000, "Unknown audio profile '', using default (128kbit/s)"},
        {"192k", "mp4a.40.2", 128000, "Unknown audio profile '192k', using default (128kbit/s)"},
        {"0", "mp4a.40.2", 128000, "Unknown audio profile '0', using default (128kbit/s)"},
        {"a\nb", "mp4a.40.2", 128000, "Unknown audio profile 'a\\nb', using default (128kbit/s)"},
        // Beyond 64 bits the text does not parse at all.
        {"99999999999999999999", "mp4a.40.2", 128000,
         "Unknown audio profile '99999999999999999999', using default (128kbit/s)"},
        // Rates that would overflow 32 bits in bit/s, or are negative, are clamped.
        {"3000000", "mp4a.40.2", 100000000, "Profile '3000000' is out of range, using 100000kbit/s"},
        {"4,294,968", "mp4a.40.2", 100000000, "Profile '4,294,968' is out of range, using 100000kbit/s"},
        {"-64", "mp4a.40.2", 1000, "Profile '-64' is out of range, using 1kbit/s"},
    };
    for (const auto& c : cases) {
        AutoPtr<Profile> profile = AudioTranscodingProfile::forName(c.name);
        // The factory returns the base type, so the cast checks which class was really made.
        ASSERT_TRUE(profile.cast<AudioTranscodingProfile>()) << c.name;
        EXPECT_EQ(profile->getCodec(), c.codec) << c.name;
        EXPECT_EQ(profile->getBitrate(), c.bitrate) << c.name;
        EXPECT_FALSE(profile->isPassthrough());
        // Taken once per row and kept, because asking again for the comparison below would find
        // the sink already empty.
        const std::vector<std::string> logged = warnings();
        if (c.warning)
            EXPECT_EQ(logged, std::vector<std::string>{c.warning}) << c.name;
        else
            EXPECT_TRUE(logged.empty()) << c.name;
    }
}

// A variable name yields a negative code as requested rate and a bitrate computed from the
// picture; a number yields the same value for both. Names must match in full and in case:
// "Variable-Low" and "variable-1080" are unknown and get 1024 kbit/s.
TEST_F(ProfileTest, VideoTranscodingByName)
{
    const struct
    {
        const char* name;
        int width;
        int height;
        int bitrate;
        // For variable names the code -1 to -8 that variableBitrate() understands, for fixed rates
        // the bitrate after clamping: "3000000" reports 100000000 here, not the number asked for.
        int requestedRate;
        const char* warning;
    } cases[] = {
        // Variable names: the rate follows the picture size, clamped to the curve's ends.
        {"variable-low", 1280, 720, 450000, -1, nullptr},
        {"variable-med", 1280, 720, 630000, -2, nullptr},
        {"variable-med", 320, 240, 400000, -2, nullptr},
        {"variable-high-sd", 1000, 500, 781051, -3, nullptr},
        {"variable-high-hd", 640, 790, 1180000, -4, nullptr},
        {"variable-576p", 854, 480, 3859146, -5, nullptr},
        {"variable-720p", 1920, 1080, 10000000, -6, nullptr},
        {"variable-1080p", 1920, 1080, 10000000, -7, nullptr},
        {"variable-1080p-hq", 1920, 1080, 10000000, -8, nullptr},
        {"variable-low", 0, 0, 245000, -1, nullptr},
        {"variable-high-hd", 1920, 0, 660000, -4, nullptr},
        // Fixed rates: the requested rate is the bitrate.
        {"1500", 0, 0, 1500000, 1500000, nullptr},
        {"2,000", 0, 0, 2000000, 2000000, nullptr},
        {"Variable-Low", 0, 0, 1024000, 1024000, "Unknown video profile 'Variable-Low', using default (1024kbit/s)"},
        {"variable-1080", 0, 0, 1024000, 1024000, "Unknown video profile 'variable-1080', using default (1024kbit/s)"},
        {"passthrough", 0, 0, 1024000, 1024000, "Unknown video profile 'passthrough', using default (1024kbit/s)"},
        {"3000000", 0, 0, 100000000, 100000000, "Profile '3000000' is out of range, using 100000kbit/s"},
        {"-1", 0, 0, 1000, 1000, "Profile '-1' is out of range, using 1kbit/s"},
    };
    for (const auto& c : cases) {
        AutoPtr<Profile> profile = VideoTranscodingProfile::forNameAndStream(c.name, videoStream(c.width, c.height));
        AutoPtr<VideoTranscodingProfile> video = profile.cast<VideoTranscodingProfile>();
        // Fatal, unlike the checks below, because they dereference the cast pointer.
        ASSERT_TRUE(video) << c.name;
        // High profile at the level of the picture; without a picture size the default string.
        if (c.width > 0 && c.height > 0)
            EXPECT_EQ(video->getCodec().str().substr(0, 7), "avc1.64") << c.name;
        else
            EXPECT_EQ(video->getCodec(), "avc1.42001f") << c.name;
        EXPECT_EQ(video->getBitrate(), c.bitrate) << c.name << " " << c.width << "x" << c.height;
        EXPECT_EQ(video->getRequestedRate(), c.requestedRate) << c.name;
        EXPECT_FALSE(video->isPassthrough());
        const std::vector<std::string> logged = warnings();
        if (c.warning)
            EXPECT_EQ(logged, std::vector<std::string>{c.warning}) << c.name;
        else
            EXPECT_TRUE(logged.empty()) << c.name;
    }

    // The stream is needed for variable names only.
    EXPECT_EQ(VideoTranscodingProfile::forNameAndStream("800", nullptr)->getBitrate(), 800000);
    // A variable name needs the picture size, so a null stream is refused with an exception and
    // not replaced by a default.
    EXPECT_THROW(VideoTranscodingProfile::forNameAndStream("variable-med", nullptr), Poco::NullPointerException);
}

// The expected values lie on a straight line over the pixel count, flat below 243200 and above
// 768000 pixels. For code -1 it runs from 245000 to 450000: 640x790 is 505600 pixels, half of the
// way, so 245000 + 102500 = 347500. 641x480 is 307680 pixels and gives 270187.5, cut to 270187.
// Only the product counts, so a narrow, tall picture rates like a wide one of equal area.
TEST_F(ProfileTest, VariableBitrateCurve)
{
    const struct
    {
        // Codes outside -1 to -8 have no curve and give 0. That includes positive values, which
        // are fixed rates and not codes.
        int code;
        int width;
        int height;
        int bitrate;
    } cases[] = {
        {-1, 641, 480, 270187}, // truncated toward zero
        {-1, 640, 790, 347500}, // half-way along the curve
        {-1, 100, 100, 245000},
        {-1, 1280, 600, 450000},
        {-1, 4000, 4000, 450000},
        {-2, 640, 790, 515000},
        {-3, 640, 790, 785000},
        {-8, 640, 790, 5500000},
        {0, 1280, 720, 0},
        {-9, 1280, 720, 0},
        {1500000, 1280, 720, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VideoTranscodingProfile::variableBitrate(c.code, videoStream(c.width, c.height)), c.bitrate)
            << c.code << " " << c.width << "x" << c.height;
    EXPECT_THROW(VideoTranscodingProfile::variableBitrate(-1, nullptr), Poco::NullPointerException);
}

// Passthrough profiles take the codec and bitrate from the stream and fall back to a default when
// the average bitrate is missing. The audio rate is rounded to the nearest integer, with a half
// going up: 192000.4 becomes 192000 and 96000.5 becomes 96001.
TEST_F(ProfileTest, PassthroughFromTheSourceStream)
{
    const struct
    {
        const char* mimeType;
        // Tells the kinds of "audio/mpeg" apart: version 1 gives "mp4a.40.34", versions 2 and 4
        // give "mp4a.40.2". A 0 leaves the property unset.
        int mpegVersion;
        double averageBitrate;
        // Empty where the type is absent or has no known codec string; the bitrate is still filled
        // in.
        const char* codec;
        int bitrate;
    } cases[] = {
        {"audio/x-ac3", 0, 448000, "ac-3", 448000},
        {"audio/mpeg", 1, 192000.4, "mp4a.40.34", 192000},
        {"audio/mpeg", 2, 0, "mp4a.40.2", 128000},
        {"audio/mpeg", 4, 96000.5, "mp4a.40.2", 96001},
        {"audio/x-vorbis", 0, 160000, "", 160000},
        {"", 0, 0, "", 128000},
    };
    for (const auto& c : cases) {
        AutoPtr<MediaInfo::Stream> stream(new MediaInfo::Stream(MediaInfo::eAudioStream, "audio_1"));
        if (*c.mimeType)
            stream->setProperty(Keys::MimeType, Value(c.mimeType));
        if (c.mpegVersion)
            stream->setProperty(Keys::MpegVersion, Value(c.mpegVersion));
        if (c.averageBitrate != 0)
            stream->setProperty(Keys::AverageBitrate, Value(c.averageBitrate));
        AutoPtr<Profile> profile = AudioPassthroughProfile::forStream(stream);
        EXPECT_TRUE(profile.cast<AudioPassthroughProfile>());
        EXPECT_EQ(profile->getCodec(), c.codec) << c.mimeType << " " << c.mpegVersion;
        EXPECT_EQ(profile->getBitrate(), c.bitrate) << c.mimeType << " " << c.mpegVersion;
        EXPECT_TRUE(profile->isPassthrough());
    }
    EXPECT_THROW(AudioPassthroughProfile::forStream(nullptr), Poco::NullPointerException);

    const struct
    {
        // Separates a stream without the property from one that stores 0. Both must end at the
        // default of 204800, as must a negative rate.
        bool set;
        double averageBitrate;
        int bitrate;
    } videoCases[] = {
        {false, 0, 204800},
        {true, 0, 204800},
        {true, -5000, 204800},
        {true, 3000000, 3000000},
    };
    for (const auto& c : videoCases) {
        AutoPtr<MediaInfo::Stream> stream = videoStream(1280, 720);
        if (c.set)
            stream->setProperty(Keys::AverageBitrate, Value(c.averageBitrate));
        AutoPtr<Profile> profile = VideoPassthroughProfile::forStream(stream);
        EXPECT_TRUE(profile.cast<VideoPassthroughProfile>());
        EXPECT_EQ(profile->getCodec(), "avc1.4d001f");
        EXPECT_EQ(profile->getBitrate(), c.bitrate) << c.averageBitrate;
        EXPECT_TRUE(profile->isPassthrough());
    }
    EXPECT_THROW(VideoPassthroughProfile::forStream(nullptr), Poco::NullPointerException);
}

// These profiles need no name lookup and no stream. The subtitle profile passes its constructor's
// codec and bitrate through unchanged, even a bitrate of 0.
TEST_F(ProfileTest, FixedProfiles)
{
    const struct
    {
        AutoPtr<Profile> profile;
        const char* codec;
        int bitrate;
        bool passthrough;
    } cases[] = {
        {new SubtitlePassthroughProfile("vtt", 0), "vtt", 0, true},
        {new SubtitlePassthroughProfile("utf8", 0), "utf8", 0, true},
        {new VideoIFrameProfile, "avc1.4d001f", 1000000, false},
        {new VideoIFramePassthroughProfile, "avc1.4d001f", 1000000, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.profile->getCodec(), c.codec);
        EXPECT_EQ(c.profile->getBitrate(), c.bitrate);
        EXPECT_EQ(c.profile->isPassthrough(), c.passthrough);
    }
    // The segment of a branch is chosen by the profile's class.
    EXPECT_FALSE(cases[2].profile.cast<VideoIFramePassthroughProfile>());
    // Codec and bitrate of the two I-frame profiles are equal, so neither class may derive from
    // the other, or a cast could no longer tell them apart.
    EXPECT_FALSE(cases[3].profile.cast<VideoIFrameProfile>());
}
