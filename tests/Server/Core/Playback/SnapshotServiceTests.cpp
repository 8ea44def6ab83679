/*
 * Checks the still pictures that SnapshotService takes from video files, both by calling
 * takeSnapshot directly and through its two request handlers. The fixture makes short test videos
 * with ffmpeg and shares their folder with the user alice. A JPEG that comes back is decoded by
 * djpeg into raw RGB, which is compared with the same frame extracted by ffmpeg. A request that
 * cannot give a picture is expected to end in an empty value, which the handlers pass on as null.
 * The run loop, GStreamer and the main loop are started once for the whole suite, and the main
 * loop stops only after the wait for destroyed snapshots.
 */
#include "Server/Core/KorvellinkSecurity/AuthenticationInfo.h"
#include "Server/Core/Playback/SnapshotService.h"
#include "Server/Transcoding/GstVideoSnapshot.h"
#include "tests/Server/Core/Library/FileSystemLoaderFixture.h"
#include "tests/Server/Core/Playback/FakeSessionServer.h"
#include "tests/Server/Transcoding/MainLoopThread.h"
#include "tests/Server/Transcoding/StartGStreamer.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/RunLoopForTests.h"

#include <Poco/Base64Decoder.h>
#include <Poco/FileStream.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using namespace LoaderTest;
using Ombrik::Korvellink::Message;
using Ombrik::TestSupport::commandOutput;
using PlaybackTests::FakeRequest;
using PlaybackTests::FakeServer;

namespace {

// The user is stored under this session and the requests arrive on it; the handler can only match
// the two if the name is the same.
constexpr char kSession[] = "korvel-1";

// An image as three bytes per pixel, row after row without padding. A size of 0 × 0 means that the
// JPEG could not be read.
struct Picture
{
    int width = 0;
    int height = 0;
    std::string rgb;
};

// The JPEG as djpeg reads it.
Picture decoded(const std::string& jpeg, const std::string& folder)
{
    // The name is fixed, so each call overwrites the picture of the one before.
    const std::string path = folder + "/snapshot.jpg";
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before djpeg opens it.
    std::ofstream(path, std::ios::binary) << jpeg;
    const std::string ppm = commandOutput("djpeg -pnm '" + path + "'");
    Picture picture;
    std::istringstream header(ppm);
    std::string magic;
    int maximum = 0;
    header >> magic >> picture.width >> picture.height >> maximum;
    // P6 is the binary RGB form. Empty output after a djpeg failure, or P5 for a grey picture,
    // ends here as 0 × 0 and fails the size checks of the callers.
    if (magic != "P6")
        return Picture();
    // One whitespace byte separates the header from the pixels. For "P6 250 188 255" tellg() gives
    // 14, the separator is byte 14 and the pixels start at byte 15.
    picture.rgb = ppm.substr(static_cast<std::size_t>(header.tellg()) + 1);
    return picture;
}

std::string textOf(const Ombrik::Foundation::Buffer& buffer)
{
    // Element 0 may only be addressed when there is one.
    if (buffer.getSize() == 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(&buffer.getBytes()[0]), buffer.getSize());
}

// Peak signal-to-noise ratio in decibels, higher for more similar pictures. A mean squared error
// of 65.025 gives 10 × log10(65025 / 65.025) = 30, the limit used by the test below.
double psnr(const std::string& a, const std::string& b)
{
    // Pictures of different sizes cannot be compared byte by byte; 0 makes them fail a minimum
    // instead of reading past the shorter one.
    if (a.size() != b.size() || a.empty())
        return 0;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Where char is signed, the byte 255 would count as -1 without the casts.
        const double d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.size());
    // Equal pictures have no error to divide by, so they get a fixed high value.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

class SnapshotServiceTest : public SharesFixture
{
protected:
    static void SetUpTestSuite()
    {
        Ombrik::TestSupport::ensureRunLoop();
        TranscodingTests::startGStreamer();
        loop.start();
    }
    // Snapshots end their destruction on executor threads; none may still run at the exit.
    static void TearDownTestSuite()
    {
        EXPECT_TRUE(Ombrik::Talveen::Transcoding::GstVideoSnapshot::waitForAllDestroyed(60000));
        loop.stop();
    }

    void SetUp() override
    {
        // The base fixture comes first, since the folders and files below are made under its base
        // path.
        SharesFixture::SetUp();
        registeredLoader();
        Poco::File(base + "/s").createDirectories();
        // Each video has 3 × 25 = 75 frames. The two sizes give one standard and one high
        // definition file, with different aspect ratios.
        for (const auto& [name, size] : {std::pair<const char*, const char*>{"pal.mp4", "768x576"}, {"hd.mp4", "1920x1080"}}) {
            const std::string command = "ffmpeg -v error -y -f lavfi -i gradients=speed=0.05:size=" + std::string(size) +
                                        ":rate=25 -t 3 -c:v libx264 -pix_fmt yuv420p '" + base + "/s/" + name + "'";
            ASSERT_EQ(0, std::system(command.c_str()));
        }
        // A file with a video's name but no video content: the bytes follow a fixed arithmetic
        // pattern, so each run sees the same file. The inner block closes the stream before the
        // folder is shared.
        write("s/broken.mp4");
        {
            Poco::FileOutputStream broken(base + "/s/broken.mp4");
            for (int i = 0; i < 4096; ++i)
                broken << static_cast<char>((i * 7919) & 0xFF);
        }
        // Only alice is given the share, which makes bob the user who must be refused.
        addShare("s", "S", base + "/s", {"alice"});
    }

    std::string jpegOf(const Value& value)
    {
        // An empty string stands for a missing picture; decoded() then yields 0 × 0, so the
        // caller's size check reports the failure.
        if (value.type() != Value::eBuffer)
            return std::string();
        EXPECT_EQ(value.mimeType(), "image/jpeg");
        return textOf(value.bufferValue());
    }

    // Static, because it is started and stopped once for the suite and not for each test.
    static TranscodingTests::MainLoopThread loop;
};

TranscodingTests::MainLoopThread SnapshotServiceTest::loop;

TEST_F(SnapshotServiceTest, PicturesAtTheTimeScaledToTheWidth)
{
    struct Case
    {
        const char* file;
        double seconds;
        int maxWidth;
        int width;
        int height;
        bool hd;
    };
    // 576 × 250 / 768 = 187.5 → 187 → even 188; 1080 × 250 / 1920 = 140.6 → 140; never enlarged.
    // Times at the start of a frame, where the frame shown and ffmpeg's first frame from the
    // time are the same.
    const Case cases[] = {{"pal.mp4", 1.52, 250, 250, 188, false}, {"hd.mp4", 2.2, 250, 250, 140, true},
                          {"pal.mp4", 0.4, 4000, 768, 576, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string jpeg = jpegOf(
            SnapshotService::instance().takeSnapshot(itemAt("s", c.file), c.seconds, c.maxWidth, String("alice")));
        const Picture picture = decoded(jpeg, base);
        // These are fatal, because the reference below is made in the expected size and psnr()
        // needs equal lengths.
        ASSERT_EQ(picture.width, c.width);
        ASSERT_EQ(picture.height, c.height);
        // The frame at the time, as ffmpeg extracts it. The files carry no colour matrix:
        // GStreamer takes BT.709 for high definition, ffmpeg BT.601 unless told.
        const std::string matrix = c.hd ? ":in_color_matrix=bt709" : "";
        // The raw rgb24 output has the same layout as the pixels of a PPM, so it needs no header
        // parsing: 250 × 188 × 3 = 141000 bytes for the first case.
        const std::string reference = commandOutput("ffmpeg -v error -ss " + std::to_string(c.seconds) + " -i '" + base + "/s/" +
                                                    c.file + "' -frames:v 1 -vf scale=" + std::to_string(c.width) + ":" +
                                                    std::to_string(c.height) + matrix + " -f rawvideo -pix_fmt rgb24 -");
        // The two sides scale with different code and one has been through JPEG, so they are
        // compared by a minimum likeness and not for equality.
        EXPECT_GT(psnr(picture.rgb, reference), 30.0) << c.seconds;
    }
}

TEST_F(SnapshotServiceTest, NoPictureForWhatCannotGiveOne)
{
    struct Case
    {
        const char* name;
        ItemId item;
        double seconds;
        int maxWidth;
        const char* user;
    };
    // The item is valid except for its loader, so nothing but the loader lookup can refuse it.
    ItemId unknown = itemAt("s", "pal.mp4");
    unknown.setLoaderId(String("no-such-loader"));
    const Case cases[] = {
        {"unknown loader", unknown, 1, 250, "alice"},
        {"a user without the share", itemAt("s", "pal.mp4"), 1, 250, "bob"},
        {"a file that does not decode", itemAt("s", "broken.mp4"), 1, 250, "alice"},
        {"a missing file", itemAt("s", "gone.mp4"), 1, 250, "alice"},
        {"a width of 0", itemAt("s", "pal.mp4"), 1, 0, "alice"},
        {"a negative width", itemAt("s", "pal.mp4"), 1, -5, "alice"},
        {"a negative time", itemAt("s", "pal.mp4"), -1, 250, "alice"},
        {"no time", itemAt("s", "pal.mp4"), std::nan(""), 250, "alice"},
    };
    // Each case departs in one respect from a request that works. NaN has a case of its own
    // because it compares false with every number, so a test for "less than 0" alone lets it
    // through.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SnapshotService::instance().takeSnapshot(c.item, c.seconds, c.maxWidth, String(c.user)).type(), Value::eEmpty);
    }
}

TEST_F(SnapshotServiceTest, BothFacesAnswerWithTheJpeg)
{
    FakeServer server;
    // The messages carry no user. The handler has to take alice from this session attribute,
    // without which the share would be closed to the request.
    server.setSessionAttribute<Ombrik::Talveen::Network::KorvellinkSecurity::AuthenticationInfo>(
        kSession, String(),
        AutoPtr<Ombrik::Talveen::Network::KorvellinkSecurity::AuthenticationInfo>(
            new Ombrik::Talveen::Network::KorvellinkSecurity::AuthenticationInfo("alice")));
    SnapshotService::KorvellinkHandlerImpl handler(server);
    const std::vector<std::string> ids = {"request-1", "request-2"};
    for (const std::string& id : ids) {
        Json::Value body(Json::objectValue);
        body["type"] = "GET_VIDEO_ITEM_SNAPSHOT";
        body["itemId"] = itemAt("s", "pal.mp4").serialize().str();
        body["timestamp"] = 1.0;
        body["maxWidth"] = 250;
        Message request(SnapshotService::serviceUrn(), body);
        request.id = id;
        handler.messageReceived(kSession, request);
    }
    // The count is checked right after the calls without waiting: the replies must have been sent
    // by the time messageReceived returns.
    ASSERT_EQ(server.capture->sent.size(), 2u);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const Message& reply = server.capture->sent[i].second;
        EXPECT_EQ(reply.inReplyTo, ids[i]);
        EXPECT_EQ(reply.serviceUrn, SnapshotService::serviceUrn());
        const Json::Value body = reply.body();
        EXPECT_EQ(body["type"].asString(), "VIDEO_ITEM_SNAPSHOT");
        EXPECT_EQ(body["snapshot"]["__type__"].asString(), "buffer");
        EXPECT_EQ(body["snapshot"]["mimeType"].asString(), "image/jpeg");
        // The body holds only a reference; the JPEG bytes travel beside it as the attachment
        // stored under that key.
        const String reference(body["snapshot"]["reference"].asString());
        ASSERT_TRUE(reply.attachments.contains(reference));
        EXPECT_EQ(decoded(textOf(reply.attachments.at(reference)), base).width, 250);
    }

    // A wrong type ends the request without an answer; an unknown item answers null.
    Json::Value bad(Json::objectValue);
    bad["type"] = "GET_VIDEO_ITEM_SNAPSHOT";
    bad["itemId"] = Json::Value(Json::objectValue);
    handler.messageReceived(kSession, Message(SnapshotService::serviceUrn(), bad));
    EXPECT_EQ(server.capture->sent.size(), 2u);
    Json::Value unknown(Json::objectValue);
    unknown["type"] = "GET_VIDEO_ITEM_SNAPSHOT";
    // An item ID that is a string but names nothing. The timestamp is left out as well, and the
    // request must still get its reply.
    unknown["itemId"] = "{}";
    unknown["maxWidth"] = 250;
    handler.messageReceived(kSession, Message(SnapshotService::serviceUrn(), unknown));
    ASSERT_EQ(server.capture->sent.size(), 3u);
    EXPECT_TRUE(server.capture->sent.back().second.body()["snapshot"].isNull());

    SnapshotService::JsonHandler json;
    FakeRequest request;
    Ombrik::Talveen::Network::JsonHandler::ClientInfo client{request, String("client-7"), 2.5, true, String("alice"),
                                                               String("Alice"), String("Phone")};
    Json::Value params(Json::objectValue);
    params["itemId"] = itemAt("s", "hd.mp4").serialize().str();
    params["timestamp"] = 2.0;
    params["maxWidth"] = 250;
    String error;
    const Json::Value result = json.handleMethod(SnapshotService::kMethod, params, error, client);
    EXPECT_EQ(result["value"]["__type__"].asString(), "buffer");
    EXPECT_EQ(result["value"]["mimeType"].asString(), "image/jpeg");
    // This handler has no attachments, so the JPEG is inside the JSON as base64.
    std::istringstream base64(result["value"]["value"].asString());
    Poco::Base64Decoder decoder(base64);
    const std::string jpeg((std::istreambuf_iterator<char>(decoder)), std::istreambuf_iterator<char>());
    const Picture picture = decoded(jpeg, base);
    EXPECT_EQ(picture.width, 250);
    EXPECT_EQ(picture.height, 140);
    // The same parameters for another user: only the access to the share differs.
    client.userId = "bob";
    EXPECT_TRUE(json.handleMethod(SnapshotService::kMethod, params, error, client)["value"].isNull());
}

// Sixteen requests at once for a frame that takes long to decode: at most four decode at a time;
// the others answer null at once instead of holding a thread until a slot frees.
TEST_F(SnapshotServiceTest, AtMostFourSnapshotsRunAtOnceTheRestAnswerNullAtOnce)
{
    // One key frame only: the frame near the end decodes every frame before it.
    ASSERT_EQ(0, std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t 4 -c:v libx264 -preset ultrafast "
                              "-g 1000 -pix_fmt yuv420p '" + base + "/s/slow.mp4'").c_str()));
    using Clock = std::chrono::steady_clock;
    struct Call
    {
        bool picture = false;
        Clock::time_point start, end;
    };
    constexpr int kCalls = 16;
    // Sized before the threads start, so that each can write its own element without a lock; the
    // elements are read after the joins.
    std::vector<Call> calls(kCalls);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i)
        threads.emplace_back([&, i] {
            // Every thread waits here until all sixteen have arrived, so that the calls begin as
            // close together as possible.
            ++ready;
            while (ready < kCalls)
                std::this_thread::yield();
            calls[i].start = Clock::now();
            calls[i].picture =
                SnapshotService::instance().takeSnapshot(itemAt("s", "slow.mp4"), 3.9, 250, String("alice")).type() == Value::eBuffer;
            calls[i].end = Clock::now();
        });
    for (std::thread& thread : threads)
        thread.join();

    std::vector<Call> pictures, nulls;
    for (const Call& call : calls)
        (call.picture ? pictures : nulls).push_back(call);
    // Also needed for min_element below, whose result is dereferenced.
    ASSERT_FALSE(pictures.empty());
    // No instant lies within more than four calls that decoded.
    for (const Call& at : pictures) {
        // The number of running calls only rises when one starts, so checking the start times
        // finds the peak. Each call counts itself, and one that ends exactly at another's start
        // does not overlap it.
        const auto overlapping = std::count_if(pictures.begin(), pictures.end(), [&](const Call& other) {
            return other.start <= at.start && at.start < other.end;
        });
        EXPECT_LE(overlapping, SnapshotService::kMaxRunning);
    }
    // A refused call did not wait for a decoding one to end.
    const Clock::time_point firstPicture =
        std::min_element(pictures.begin(), pictures.end(), [](const Call& a, const Call& b) { return a.end < b.end; })->end;
    // A thread that is scheduled late may still find a freed slot, so up to two rounds of pictures
    // are accepted: with a limit of 4, at least 16 - 8 = 8 calls must be refused.
    EXPECT_GE(nulls.size(), static_cast<std::size_t>(kCalls - 2 * SnapshotService::kMaxRunning));
    for (const Call& call : nulls)
        EXPECT_LT(call.end, firstPicture);
}

} // namespace
