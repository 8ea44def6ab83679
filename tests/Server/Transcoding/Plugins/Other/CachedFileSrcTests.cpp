/*
 * Tests the cachedfilesrc element at two levels. Whole pipelines cover copying, decoding with
 * seeks, start errors and the location property, while the other tests start the element by hand
 * and call the start, get_size, is_seekable, fill and stop functions of its base class directly.
 * The fixture gives each test a temporary folder and puts the real clock back afterwards. An
 * element from started() has to be stopped and released by the test that asked for it.
 */
#include "Server/Transcoding/Plugins/Other/CachedFileSrc.h"

#include "tests/support/CommandOutput.h"

#include <gst/app/gstappsink.h>
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Microseconds, as the uses with G_USEC_PER_SEC show. The element is given a plain function as its
// clock, which can't carry state, so the time it returns lives in a global.
std::atomic<gint64> fakeNow{0};
gint64 testClock()
{
    return fakeNow.load();
}

class CachedFileSrcTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Guards against a second registration when the suite is set up again in one process, as
        // with --gtest_repeat.
        static std::once_flag once;
        std::call_once(once, [] {
            gst_init(nullptr, nullptr);
            gst_plugin_cachedfilesrc_register();
        });
    }
    void SetUp() override
    {
        // mkdtemp writes the final name into its argument, so this must be an array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/cachedfilesrc-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override
    {
        // The clock is shared by the whole process; without this, a frozen fake time would reach
        // the tests that follow.
        cached_file_src_set_clock(nullptr);
        std::system(("rm -rf '" + folder + "'").c_str());
    }

    std::string writeFile(const std::string& name, std::size_t size) const
    {
        std::string bytes(size, '\0');
        // Seeded with the size: the same size gives the same bytes on every run, and the random
        // content shows up data read from a wrong offset.
        std::mt19937 random(static_cast<unsigned>(size));
        for (auto& byte : bytes)
            byte = static_cast<char>(random());
        const std::string path = folder + "/" + name;
        // The temporary stream is closed at the end of the statement, so the file is complete when
        // the path is returned.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // An element started by hand, so that its base-class functions can be called one by one.
    static GstElement* started(const std::string& location)
    {
        GstElement* source = gst_element_factory_make("cachedfilesrc", nullptr);
        // Turns the floating reference of a new element into one the caller owns and later drops
        // with gst_object_unref.
        gst_object_ref_sink(source);
        g_object_set(source, "location", location.c_str(), nullptr);
        EXPECT_TRUE(klass(source)->start(GST_BASE_SRC(source)));
        return source;
    }
    static GstBaseSrcClass* klass(GstElement* source) { return GST_BASE_SRC_GET_CLASS(source); }
    // The first member tells whether the size is known; when it is false, the second means
    // nothing.
    static std::pair<bool, guint64> size(GstElement* source)
    {
        guint64 value = 0;
        bool known = klass(source)->get_size(GST_BASE_SRC(source), &value);
        return {known, value};
    }

    // The first error of a pipeline started with the element on the location.
    static GError* startError(const std::string& location)
    {
        GstElement* pipeline = gst_parse_launch("cachedfilesrc name=source ! fakesink", nullptr);
        GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
        g_object_set(source, "location", location.c_str(), nullptr);
        gst_object_unref(source);
        // The start fails within the state change, so the error is already on the bus when this
        // returns and can be popped without waiting. No message gives a null result, and the
        // caller frees any other.
        EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
        GstBus* bus = gst_element_get_bus(pipeline);
        GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        GError* error = nullptr;
        if (message)
        {
            gst_message_parse_error(message, &error, nullptr);
            gst_message_unref(message);
        }
        gst_object_unref(bus);
        // An element must be back in NULL before its last reference goes.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        return error;
    }

    std::string folder;
};

TEST_F(CachedFileSrcTest, CopiesFilesByteForByteThroughTheLauncher)
{
    // An empty file, one byte less than 4096, and 3145745 bytes, which is 17 past a multiple of
    // 4096, so the last read comes up short.
    for (std::size_t length : {std::size_t(0), std::size_t(4095), std::size_t(3 << 20) + 17})
    {
        SCOPED_TRACE(length);
        const std::string in = writeFile("in" + std::to_string(length), length);
        const std::string out = folder + "/out";
        for (const char* stdinRedirect : {"", "<&-"})
        {
            // Without standard input, descriptor 0 goes to the file being read.
            const std::string command = std::string(OMBRIK_LAUNCH) + " cachedfilesrc location='" + in + "' ! filesink location='" +
                                        out + "' " + stdinRedirect + " >/dev/null 2>&1";
            EXPECT_EQ(std::system(("bash -c \"" + command + "\"").c_str()), 0) << stdinRedirect;
            // The output is removed after each round, so a copy left by the round before can't
            // satisfy the comparison.
            EXPECT_EQ(std::system(("cmp -s '" + in + "' '" + out + "'").c_str()), 0) << stdinRedirect;
            ::unlink(out.c_str());
        }
    }
}

// Per decoded buffer: stream, timestamp and a checksum of the bytes.
std::vector<std::string> decodeWithSeeks(const std::string& sourceFactory, const std::string& path)
{
    // Builds the same pipeline around either source, so that two runs differ in nothing but how
    // the file is read.
    GstElement* pipeline = gst_parse_launch(
        (sourceFactory + " name=source ! decodebin ! videoconvert ! video/x-raw,format=I420 ! appsink name=sink sync=false").c_str(), nullptr);
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
    g_object_set(source, "location", path.c_str(), nullptr);
    gst_object_unref(source);
    GstAppSink* sink = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(pipeline), "sink"));
    std::vector<std::string> seen;
    // Stops early when no sample comes, which happens at end of stream or after 30 s without one.
    auto take = [&](int count) {
        for (int i = 0; i < count; ++i)
        {
            GstSample* sample = gst_app_sink_try_pull_sample(sink, 30 * GST_SECOND);
            if (!sample)
                return;
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            GstMapInfo map;
            gst_buffer_map(buffer, &map, GST_MAP_READ);
            gchar* sum = g_compute_checksum_for_data(G_CHECKSUM_SHA1, map.data, map.size);
            seen.push_back(std::to_string(GST_BUFFER_PTS(buffer)) + " " + sum);
            g_free(sum);
            gst_buffer_unmap(buffer, &map);
            gst_sample_unref(sample);
        }
    };
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    // Waits for the first frame: a seek sent before the demuxer has read its headers could be
    // refused.
    gst_element_get_state(pipeline, nullptr, nullptr, 30 * GST_SECOND);
    gst_element_seek_simple(pipeline, GST_FORMAT_TIME, static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                            GST_SECOND);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    take(10);
    // Seeks again in the middle of playing. The flush throws away what was decoded beyond the ten
    // frames taken, so the list doesn't depend on how far the decoder ran ahead.
    gst_element_seek_simple(pipeline, GST_FORMAT_TIME, static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                            GST_SECOND / 2);
    // More than the clip holds, so this reads to the end of stream.
    take(1000);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return seen;
}

TEST_F(CachedFileSrcTest, DecodesWithSeeksLikeTheFileSource)
{
    // 75 frames at 25 per second make 3 s with a key frame each second, so the second seek, to 0.5
    // s, lands between two key frames.
    const std::string video =
        "videotestsrc num-buffers=75 pattern=ball ! video/x-raw,width=320,height=240,framerate=25/1 ! openh264enc gop-size=25 ! h264parse";
    for (const char* muxer : {"mp4mux", "matroskamux"})
    {
        SCOPED_TRACE(muxer);
        const std::string path = folder + "/clip." + muxer;
        ASSERT_EQ(std::system(("gst-launch-1.0 -q " + video + " ! " + muxer + " ! filesink location='" + path + "' >/dev/null 2>&1").c_str()), 0);
        const auto expected = decodeWithSeeks("filesrc", path);
        // Without a lower bound, two runs that both decoded nothing would count as equal.
        ASSERT_GT(expected.size(), 20u);
        EXPECT_EQ(decodeWithSeeks("cachedfilesrc", path), expected);
    }
}

TEST_F(CachedFileSrcTest, GrowingFileShowsItsNewSizeOnlyAfterTenSeconds)
{
    cached_file_src_set_clock(testClock);
    // Well above zero, so that the step back of 60 s below still leaves a positive time.
    fakeNow = 1000 * G_USEC_PER_SEC;
    const std::string path = writeFile("growing", 1000);
    GstElement* source = started(path);
    EXPECT_TRUE(klass(source)->is_seekable(GST_BASE_SRC(source)));
    EXPECT_EQ(size(source), std::make_pair(true, guint64(1000)));

    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(500, 'x');
    // One microsecond short of ten seconds: the 500 new bytes must not show yet. The step of 1
    // after it reaches the limit exactly, and the size is read anew.
    fakeNow += 9999999;
    EXPECT_EQ(size(source), std::make_pair(true, guint64(1000))) << "read 9.999999 s ago";
    fakeNow += 1;
    EXPECT_EQ(size(source), std::make_pair(true, guint64(1500)));
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(500, 'x');
    // The file now has 2000 bytes, but a reading from the future isn't taken as old, so 1500
    // stays.
    fakeNow -= 60 * G_USEC_PER_SEC;  // the clock went back: counts as fresh
    EXPECT_EQ(size(source), std::make_pair(true, guint64(1500)));

    klass(source)->stop(GST_BASE_SRC(source));
    gst_object_unref(source);
}

TEST_F(CachedFileSrcTest, ReadsAtAndAcrossTheEnd)
{
    const std::string path = writeFile("data", 10000);
    GstElement* source = started(path);
    struct Case { guint64 offset; guint length; GstFlowReturn flow; gsize size; };
    // The rows run in order on one started element. At 9000 a request for 4096 bytes finds 1000
    // before the end and still succeeds; at or past 10000 the flow is end of stream and the buffer
    // shrinks to nothing. The read at 5000 comes after that, to show that reaching the end doesn't
    // stick.
    const Case cases[] = {
        {0, 4096, GST_FLOW_OK, 4096},
        {9000, 4096, GST_FLOW_OK, 1000},   // across the end: the short buffer
        {10000, 4096, GST_FLOW_EOS, 0},    // at the end
        {5000, 100, GST_FLOW_OK, 100},     // back again
        {20000, 10, GST_FLOW_EOS, 0},
    };
    std::ifstream file(path, std::ios::binary);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.offset);
        // Allocated at the full request, so fill has to resize it to what was read, which the size
        // check below depends on.
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, c.length, nullptr);
        EXPECT_EQ(klass(source)->fill(GST_BASE_SRC(source), c.offset, c.length, buffer), c.flow);
        EXPECT_EQ(gst_buffer_get_size(buffer), c.size);
        if (c.flow == GST_FLOW_OK)
        {
            EXPECT_EQ(GST_BUFFER_OFFSET(buffer), c.offset);
            EXPECT_EQ(GST_BUFFER_OFFSET_END(buffer), c.offset + c.size);
            std::string expected(c.size, '\0');
            // A second, independent reading of the file supplies the expected bytes. It asks for
            // c.size, which ends within the file, so the stream never fails and can be used for
            // the next row.
            file.seekg(static_cast<std::streamoff>(c.offset));
            file.read(expected.data(), static_cast<std::streamsize>(c.size));
            std::string got(c.size, '\0');
            gst_buffer_extract(buffer, 0, got.data(), c.size);
            EXPECT_EQ(got, expected);
        }
        gst_buffer_unref(buffer);
    }
    klass(source)->stop(GST_BASE_SRC(source));
    gst_object_unref(source);
}

TEST_F(CachedFileSrcTest, StartErrors)
{
    GError* missing = startError(folder + "/missing");
    ASSERT_NE(missing, nullptr);
    EXPECT_TRUE(g_error_matches(missing, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND));
    g_error_free(missing);

    GError* directory = startError(folder);
    ASSERT_NE(directory, nullptr);
    EXPECT_TRUE(g_error_matches(directory, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ));
    // Compared word for word, with the path in double quotes.
    EXPECT_EQ(std::string(directory->message), "\"" + folder + "\" is a directory.");
    g_error_free(directory);

    GError* unnamed = startError("");
    ASSERT_NE(unnamed, nullptr);
    EXPECT_EQ(std::string(unnamed->message), "No file name specified for reading.");
    g_error_free(unnamed);
}

TEST_F(CachedFileSrcTest, NameThatIsNotUtf8StillOpens)
{
    // The byte e9 opens a three-byte sequence in UTF-8, and the dot after it can't continue one.
    // The dot also ends the hex escape, which would swallow a following hex digit.
    const std::string path = writeFile("caf\xe9.bin", 10);
    GstElement* source = started(path);
    EXPECT_EQ(size(source), std::make_pair(true, guint64(10)));
    klass(source)->stop(GST_BASE_SRC(source));
    gst_object_unref(source);
}

TEST_F(CachedFileSrcTest, NamedPipeIsNotSeekableAndHasNoSize)
{
    const std::string pipe = folder + "/pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Opening a pipe for reading blocks until someone opens it for writing, and the other way
    // round, so the writer needs its own thread. It closes after five bytes, which ends the read
    // of 100 below early.
    std::thread writer([&] {
        int fd = ::open(pipe.c_str(), O_WRONLY);
        if (fd >= 0)
        {
            (void)::write(fd, "hello", 5);
            ::close(fd);
        }
    });
    GstElement* source = started(pipe);
    EXPECT_FALSE(klass(source)->is_seekable(GST_BASE_SRC(source)));
    EXPECT_FALSE(size(source).first);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 100, nullptr);
    EXPECT_EQ(klass(source)->fill(GST_BASE_SRC(source), 0, 100, buffer), GST_FLOW_OK);
    EXPECT_EQ(gst_buffer_get_size(buffer), 5u);
    gst_buffer_unref(buffer);
    // The thread uses the local path by reference, so it has to end before this function does.
    writer.join();
    klass(source)->stop(GST_BASE_SRC(source));
    gst_object_unref(source);
}

// Standard input may be closed, and 0 then belongs to some other file of the process.
TEST_F(CachedFileSrcTest, StopClosesOnlyItsOwnDescriptor)
{
    const int savedInput = ::dup(0);
    const std::string other = writeFile("other", 10);
    ::close(0);
    // open returns the lowest free descriptor, which is 0 now that it has been closed. The test
    // stands on this, hence the assertion.
    ASSERT_EQ(::open(other.c_str(), O_RDONLY), 0);

    // Not through started(), which expects the start to succeed.
    GstElement* source = gst_element_factory_make("cachedfilesrc", nullptr);
    gst_object_ref_sink(source);
    g_object_set(source, "location", (folder + "/missing").c_str(), nullptr);
    EXPECT_FALSE(klass(source)->start(GST_BASE_SRC(source)));
    klass(source)->stop(GST_BASE_SRC(source));
    // F_GETFD gives -1 for a closed descriptor, so this fails if stop closed 0 without having
    // opened it.
    EXPECT_NE(::fcntl(0, F_GETFD), -1) << "stop after a failed start";

    g_object_set(source, "location", other.c_str(), nullptr);
    EXPECT_TRUE(klass(source)->start(GST_BASE_SRC(source)));
    klass(source)->stop(GST_BASE_SRC(source));
    // After the first stop the element owns no descriptor, so another stop must leave 0 alone.
    klass(source)->stop(GST_BASE_SRC(source));
    EXPECT_NE(::fcntl(0, F_GETFD), -1) << "a second stop";
    gst_object_unref(source);

    ::dup2(savedInput, 0);
    ::close(savedInput);
}

GLogLevelFlags lastLevel;
std::string lastWarning;
// A GLib log handler is a plain function, so it leaves the text in a global, copied because the
// message belongs to the caller.
void recordWarning(const gchar*, GLogLevelFlags level, const gchar* message, gpointer)
{
    lastLevel = level;
    lastWarning = message;
}

TEST_F(CachedFileSrcTest, LocationIsKeptWhilePlaying)
{
    const std::string first = writeFile("first", 1 << 20);
    const std::string second = writeFile("second", 100);
    GstElement* pipeline = gst_parse_launch("cachedfilesrc name=source ! fakesink sync=true", nullptr);
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
    g_object_set(source, "location", first.c_str(), nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Waits until the pipeline has reached PLAYING, so the file is open when the location is set
    // below.
    ASSERT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 30 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);

    // Installed around this one call, for warnings without a log domain, so that other messages
    // don't overwrite the text compared below.
    guint handler = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, recordWarning, nullptr);
    g_object_set(source, "location", second.c_str(), nullptr);
    g_log_remove_handler(nullptr, handler);
    EXPECT_EQ(lastWarning, "Changing the `location' property on filesrc when a file is open is not supported.");
    gchar* location = nullptr;
    g_object_get(source, "location", &location, nullptr);
    EXPECT_EQ(std::string(location), first);
    g_free(location);

    // Going to NULL stops the element and closes the file, after which the same call must take
    // effect.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    g_object_set(source, "location", second.c_str(), nullptr);
    g_object_get(source, "location", &location, nullptr);
    EXPECT_EQ(std::string(location), second) << "in NULL it can change";
    g_free(location);
    gst_object_unref(source);
    gst_object_unref(pipeline);
}

} // namespace
