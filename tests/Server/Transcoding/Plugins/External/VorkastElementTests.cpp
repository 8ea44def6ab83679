// The "vorkast" element: in this process against the stand-in program or the real Vorkast,
// and through ombrik-launch with what it writes checked by ffprobe.
#include "Server/Transcoding/Plugins/External/Client.h"
#include "Server/Transcoding/Plugins/External/Vorkast.h"
#include "tests/Server/Transcoding/Plugins/External/ExternalTestSupport.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/WaitFor.h"

#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

using namespace ExternalTests;
using Ombrik::TestSupport::commandOutput;
using Ombrik::TestSupport::waitFor;

namespace {

void registerElement()
{
    // The static runs the registration once per test process, however many tests call this. Later
    // tests swap only the client instance, so the element has to work with whichever one is set at
    // that time.
    static const bool registered = [] {
        initGStreamer();
        // With a client set already, registration starts none of its own.
        return gst_plugin_vorkast_register();
    }();
    ASSERT_TRUE(registered);
}

// A pipeline of this process with the element named "v" and a fakesink named "sink" whose
// buffers and events are counted.
class Pipeline
{
public:
    explicit Pipeline(const std::string& description)
    {
        GError* error = nullptr;
        pipeline = gst_parse_launch(description.c_str(), &error);
        // gst_parse_launch can return a pipeline and an error together, for example when a
        // property is unknown. ADD_FAILURE is used because the ASSERT macros return from the
        // function, which a constructor does not allow.
        if (error)
        {
            ADD_FAILURE() << error->message;
            g_clear_error(&error);
        }
        bus = gst_element_get_bus(pipeline);
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        GstPad* pad = gst_element_get_static_pad(sink, "sink");
        // The probe sits on the sink's own pad, so it counts what has passed through the whole
        // pipeline. It keeps a plain pointer to this object, which therefore must stay at its
        // address while the pipeline runs.
        gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                          &Pipeline::count, this, nullptr);
        gst_object_unref(pad);
        gst_object_unref(sink);
    }
    ~Pipeline()
    {
        // Going to NULL stops the streaming threads, so no probe call can touch the counters after
        // this; GStreamer also requires that state before the last reference goes.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(bus);
        gst_object_unref(pipeline);
    }

    // The caller owns the returned reference and must unref it.
    GstElement* element(const char* name) { return gst_bin_get_by_name(GST_BIN(pipeline), name); }

    // The next EOS or error message; null when none came within the wait.
    GstMessage* end(GstClockTime wait = GstClockTime(Ombrik::TestSupport::kEventWaitMilliseconds) * GST_MSECOND)
    {
        // Messages of other types that are met on the way are dropped from the bus. The caller
        // owns the result, and a message taken by one call is not seen by the next.
        return gst_bus_timed_pop_filtered(bus, wait, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    }

    GstElement* pipeline = nullptr;
    GstBus* bus = nullptr;
    // The counters are atomic because streaming threads raise them while the test thread polls
    // them.
    std::atomic<int> buffers{0};
    std::atomic<int> caps{0};
    std::atomic<int> segments{0};

private:
    static GstPadProbeReturn count(GstPad*, GstPadProbeInfo* info, gpointer data)
    {
        auto* self = static_cast<Pipeline*>(data);
        // Buffers are sorted out first, since the event macros below are valid only when the probe
        // carries an event. Other events, such as EOS, pass uncounted.
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
            ++self->buffers;
        else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_CAPS)
            ++self->caps;
        else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_SEGMENT)
            ++self->segments;
        return GST_PAD_PROBE_OK;
    }
};

std::string messageText(GstMessage* message)
{
    // Takes null as well, so that a timeout shows up as a readable mismatch in the comparison. The
    // message stays the caller's to unref.
    if (!message)
        return "no message";
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR)
        return GST_MESSAGE_TYPE_NAME(message);
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    // The name of the element that posted the error is part of the text, so a test can tell an
    // error of "v" from one that another element raised as a consequence.
    std::string text = std::string("error from ") + GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) + ": " + error->message;
    g_clear_error(&error);
    return text;
}

// The element with a client of this test's own as the process-wide one.
class ElementTest : public testing::Test
{
protected:
    void TearDown() override
    {
        // A Pipeline is a local of the test body and is gone by now, so no element uses the client
        // while it stops. The process-wide pointer is cleared before the fixture destroys the
        // client, or it would dangle into the next test.
        if (client)
        {
            client->stop();
            Client::setInstance(nullptr);
        }
    }

    void startChild(const std::string& mode)
    {
        start(ENCODER_TEST_CHILD, {records(), mode});
    }

    void startVorkast() { start(VORKAST, {folder.file("vorkast.log"), folder.file("cache")}); }

    void start(const std::string& program, const std::vector<std::string>& arguments)
    {
        // The order matters: the log is recorded before the client can write its first start
        // message, and the instance is set before the element is registered.
        log = recordLog();
        client = std::make_unique<Client>(program, arguments);
        Client::setInstance(client.get());
        client->start();
        registerElement();
        // A failed ASSERT leaves only this helper, not the test that called it; the failure is
        // still recorded.
        ASSERT_GT(waitForProgram(*client), 0);
    }

    std::string records() const { return folder.file("records.txt"); }

    // The element's stream name, from the first input the stand-in recorded.
    std::string streamName()
    {
        // Takes the third word of the first line whose type is 10: "4711 10 abc -" gives "abc".
        // Lines of other types are passed over, and the result is empty while no input has been
        // recorded.
        for (const std::string& line : recordedLines(records()))
        {
            std::istringstream words(line);
            std::string pid, type, name;
            words >> pid >> type >> name;
            if (type == "10")
                return name;
        }
        return std::string();
    }

    std::size_t recordCount(const std::string& part)
    {
        std::size_t n = 0;
        // The part is matched anywhere in the line, so callers put spaces around a type: " 30 "
        // does not match a process id that contains 30.
        for (const std::string& line : recordedLines(records()))
            n += line.find(part) != std::string::npos;
        return n;
    }

    // Members are destroyed from the last to the first, so the client goes before the log and the
    // folder that its program writes to.
    Folder folder;
    Poco::AutoPtr<RecordingChannel> log;
    std::unique_ptr<Client> client;
};

const char* const rawVideo = "video/x-raw,format=I420,width=64,height=48,framerate=25/1";

} // namespace

TEST_F(ElementTest, EndOfStreamGoesDownstreamOnlyWhenTheProgramSendsItBack)
{
    startChild("serve");
    Pipeline run(std::string("videotestsrc num-buffers=5 ! ") + rawVideo + " ! vorkast name=v ! fakesink name=sink");
    gst_element_set_state(run.pipeline, GST_STATE_PLAYING);
    GstMessage* message = run.end();
    EXPECT_EQ(messageText(message), "eos");
    if (message)
        gst_message_unref(message);
    // EOS travels behind the buffers, so once it has reached the bus the count is final: one
    // output for each of the five inputs.
    EXPECT_EQ(run.buffers, 5);
    EXPECT_EQ(recordCount(" 30 " + streamName()), 1u);
    // With no settings set, the input atoms carry none.
    EXPECT_EQ(recordCount(" 10 " + streamName() + " -"), 5u);
}

// Killed after the end of stream went to it, the program never answers it: the element ends
// with an error instead of waiting for ever.
TEST_F(ElementTest, AnEndOfStreamLostWithTheProgramIsAnError)
{
    startChild("hold-eos");
    // Kept now, because after the kill the client reports the id of the next program.
    const pid_t first = client->processId();
    Pipeline run(std::string("videotestsrc num-buffers=5 ! ") + rawVideo + " ! vorkast name=v ! fakesink name=sink");
    gst_element_set_state(run.pipeline, GST_STATE_PLAYING);
    // Waiting for both leaves just the end of stream unanswered. Killed earlier, the program could
    // also take frames with it, and the test would no longer show what a lost end of stream does
    // alone.
    ASSERT_TRUE(waitFor([&] { return run.buffers == 5 && recordCount(" 30 ") == 1; }));
    // Not forwarded while the program holds it.
    GstMessage* early = run.end(300 * GST_MSECOND);
    EXPECT_EQ(early, nullptr) << messageText(early);
    ::kill(first, SIGKILL);
    GstMessage* message = run.end();
    EXPECT_EQ(messageText(message), "error from v: The Vorkast program lost the stream");
    if (message)
        gst_message_unref(message);
    // The failed stream does not keep the client from restarting the program after the SIGKILL.
    EXPECT_GT(waitForProgram(*client, first), 0);
}

TEST_F(ElementTest, ForceKeyUnitGoesToTheProgramOnlyOnceTheStreamExists)
{
    startChild("serve");
    Pipeline run("appsrc name=src format=time caps=" + std::string(rawVideo) + " ! vorkast name=v ! fakesink name=sink");
    gst_element_set_state(run.pipeline, GST_STATE_PLAYING);
    GstElement* vorkast = run.element("v");
    GstPad* src = gst_element_get_static_pad(vorkast, "src");
    // Sent to the source pad, as a downstream peer would do it. No buffer has gone in yet, so the
    // client has no stream that could take the request.
    gst_pad_send_event(src, gst_video_event_new_upstream_force_key_unit(GST_SECOND, TRUE, 1));

    GstElement* appsrc = run.element("src");
    // One I420 picture of 64x48: 3072 bytes of luma and two chroma planes of 768 each, 4608 in
    // all, as the caps of the appsrc demand.
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 64 * 48 * 3 / 2, nullptr);
    gst_buffer_memset(buffer, 0, 0x80, gst_buffer_get_size(buffer));
    GST_BUFFER_PTS(buffer) = 0;
    GST_BUFFER_DURATION(buffer) = 40 * GST_MSECOND;
    GstFlowReturn pushed = GST_FLOW_ERROR;
    g_signal_emit_by_name(appsrc, "push-buffer", buffer, &pushed);
    // The "push-buffer" signal, unlike gst_app_src_push_buffer, leaves the caller's reference
    // alone, so it is released here.
    gst_buffer_unref(buffer);
    ASSERT_EQ(pushed, GST_FLOW_OK);
    ASSERT_TRUE(waitFor([&] { return run.buffers == 1; }));
    // Checked only after the frame has come back, which gives a wrongly sent first request the
    // time to be recorded. The times differ too, one second against two, so the requests cannot be
    // confused.
    EXPECT_EQ(recordCount(" 12 "), 0u);

    // Now the stream exists and the request arrives with its running time in nanoseconds: 2 *
    // GST_SECOND is recorded as 2000000000.
    gst_pad_send_event(src, gst_video_event_new_upstream_force_key_unit(2 * GST_SECOND, TRUE, 1));
    EXPECT_TRUE(waitFor([&] { return recordCount(" 12 " + streamName() + " 2000000000") == 1; }));
    gst_object_unref(src);
    gst_object_unref(vorkast);
    gst_object_unref(appsrc);
}

// A flushing seek and the change to READY close the stream; the next buffer opens it again,
// and its output is preceded by caps and a segment again.
TEST_F(ElementTest, FlushAndStopCloseTheStreamAndTheNextBufferOpensItAgain)
{
    startChild("serve");
    // The source has no end and the sink does not wait for the clock, so buffers keep coming until
    // the test changes something.
    Pipeline run(std::string("videotestsrc ! ") + rawVideo + " ! vorkast name=v ! fakesink name=sink sync=false");
    gst_element_set_state(run.pipeline, GST_STATE_PLAYING);
    ASSERT_TRUE(waitFor([&] { return run.buffers >= 10; }));
    const std::string name = streamName();
    EXPECT_EQ(run.caps, 1);
    EXPECT_EQ(run.segments, 1);

    ASSERT_TRUE(gst_element_seek_simple(run.pipeline, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, 0));
    // Read after the seek, so the ten further buffers counted below are not ones from before it.
    const int afterSeek = run.buffers;
    EXPECT_TRUE(waitFor([&] { return recordCount(" 40 " + name) >= 1; }));
    EXPECT_TRUE(waitFor([&] { return run.buffers >= afterSeek + 10; }));
    // Output that was on its way under the old segment may come first, with a segment of its own.
    EXPECT_EQ(run.caps, 2);
    EXPECT_GE(run.segments, 2);

    // The seek has left at least one close already, so the stop is recognised by a rise over this
    // number and not by a fixed count.
    const std::size_t closes = recordCount(" 40 " + name);
    gst_element_set_state(run.pipeline, GST_STATE_READY);
    EXPECT_TRUE(waitFor([&] { return recordCount(" 40 " + name) > closes; }));
    const int afterStop = run.buffers;
    gst_element_set_state(run.pipeline, GST_STATE_PLAYING);
    EXPECT_TRUE(waitFor([&] { return run.buffers >= afterStop + 10; }));
    // The same name all along: the program starts a new encoder for it.
    EXPECT_EQ(streamName(), name);
}

// A peer that takes only byte-stream (as "mpegtsmux2") makes the element ask for it in the
// settings of every input atom.
TEST_F(ElementTest, ReconfigureFromAByteStreamPeerSetsTheStreamFormat)
{
    startChild("serve");
    Pipeline run(std::string("videotestsrc num-buffers=3 ! ") + rawVideo +
                 " ! vorkast name=v settings=\"settings,speed-preset=(int)1\" ! "
                 "capsfilter caps=video/x-h264,stream-format=byte-stream ! fakesink name=sink");
    gst_element_set_state(run.pipeline, GST_STATE_PLAYING);
    GstMessage* message = run.end();
    EXPECT_EQ(messageText(message), "eos");
    if (message)
        gst_message_unref(message);
    // One match for each of the three buffers: the format was already settled when the first atom
    // was sent. The whole text is compared, which shows that the speed preset given by the user is
    // kept beside the added field.
    EXPECT_EQ(recordCount("settings, speed-preset=(int)1, stream-format=(string)byte-stream;"), 3u);
    GstElement* vorkast = run.element("v");
    GstStructure* settings = nullptr;
    // g_object_get hands out a copy of the structure, which is freed below. The added format can
    // thus be read back from the property as well.
    g_object_get(vorkast, "settings", &settings, nullptr);
    ASSERT_NE(settings, nullptr);
    EXPECT_STREQ(gst_structure_get_string(settings, "stream-format"), "byte-stream");
    gst_structure_free(settings);
    gst_object_unref(vorkast);
}

// kill -9 of Vorkast in the middle of a stream: the restart is logged and the stream goes on
// in the new program to its end (frames in flight are lost).
TEST_F(ElementTest, TheStreamGoesOnInTheRestartedVorkast)
{
    startVorkast();
    const pid_t first = client->processId();
    const std::string file = folder.file("out.mp4");
    // The sleep is in microseconds: 15 ms for each of 150 frames stretches the run to at least
    // 2.25 s, so a kill after 30 outputs falls well before the end. Each branch of the tee has its
    // own queue, since without one a blocked branch would hold up the other.
    Pipeline run("videotestsrc num-buffers=150 ! video/x-raw,format=I420,width=320,height=240,framerate=25/1 ! "
                 "identity sleep-time=15000 ! vorkast name=v settings=\"settings,speed-preset=(int)1\" ! "
                 "tee name=t ! queue ! fakesink name=sink t. ! queue ! h264parse ! mp4mux ! filesink location=" +
                 file);
    gst_element_set_state(run.pipeline, GST_STATE_PLAYING);
    ASSERT_TRUE(waitFor([&] { return run.buffers >= 30; }));
    ::kill(first, SIGKILL);
    GstMessage* message = run.end();
    EXPECT_EQ(messageText(message), "eos");
    if (message)
        gst_message_unref(message);
    EXPECT_GT(waitForProgram(*client, first), 0);
    // The first start and one restart. Return code 265 is 256 + 9, the client's form for an end by
    // SIGKILL.
    EXPECT_EQ(log->count("Starting " VORKAST), 2u);
    EXPECT_EQ(log->count("return code: 265"), 1u);
    // About 30 buffers came before the kill, so more than 60 needs output from the second program.
    // The range leaves room for lost frames, and the upper limit would show frames delivered
    // twice.
    EXPECT_GT(run.buffers, 60);
    EXPECT_LE(run.buffers, 150);
    // Counting makes ffprobe decode the file, so this also checks that the output of both programs
    // forms one playable stream. Text that is not a number becomes 0 and fails the check.
    const std::string frames = commandOutput("ffprobe -v error -count_frames -select_streams v -show_entries "
                                             "stream=nb_read_frames -of csv=p=0 '" + file + "'");
    EXPECT_GT(std::atoi(frames.c_str()), 60) << frames;
}

// ombrik-launch with our static plug-ins: the program is started at registration.
class VorkastLaunch : public testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running.
        if (std::system("command -v ffprobe >/dev/null") != 0)
            GTEST_SKIP() << "ffprobe is needed (scripts/install-dependencies.sh installs it)";
    }

    int launch(const std::string& pipeline)
    {
        // The variables hold for this command alone and move the data folder below the test's own,
        // away from the user's. The pipeline is put in as it stands, so callers quote what the
        // shell would otherwise split or interpret, such as the settings.
        const std::string command = "HOME='" + folder.path + "' XDG_DATA_HOME= " + OMBRIK_LAUNCH + " " + pipeline +
            " >'" + folder.file("launch.txt") + "' 2>&1";
        const int status = std::system(command.c_str());
        // -1 means the command ended without an exit code. The tests expect 0, so either kind of
        // failure shows, and they then print what output() reads.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string output() const
    {
        std::ifstream stream(folder.file("launch.txt"));
        return std::string(std::istreambuf_iterator<char>(stream), {});
    }

    // "codec,width,height,frames" of the video stream (which MPEG-TS lists twice, in its program).
    static std::string probe(const std::string& file)
    {
        // grep drops blank lines and sort -u folds equal ones, so a stream listed twice gives one
        // line. The line feed stays and is part of the text the tests expect.
        return commandOutput("ffprobe -v error -count_frames -select_streams v -show_entries "
                             "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" + file + "' | grep . | sort -u");
    }

    std::string dataFolder() const { return folder.path + "/.local/share/MyrtaskServer/"; }

    Folder folder;
};

TEST_F(VorkastLaunch, EncodesOneHundredFramesAndLogsTheStart)
{
    const std::string file = folder.file("out.mp4");
    ASSERT_EQ(launch("videotestsrc num-buffers=100 ! video/x-raw,format=I420,width=320,height=240 ! "
                     "vorkast 'settings=\"settings,speed-preset=1\"' ! h264parse ! mp4mux ! filesink location='" + file + "'"), 0)
        << output();
    EXPECT_EQ(probe(file), "h264,320,240,100\n");
    std::ifstream stream(dataFolder() + "Logs/encoding-client.log");
    const std::string log((std::istreambuf_iterator<char>(stream)), {});
    EXPECT_NE(log.find("Starting "), std::string::npos) << log;
    // The two arguments appear as the start message joins them, and the parenthesis shows that no
    // third one follows. They stand without quotation marks because the temporary path has no
    // spaces.
    EXPECT_NE(log.find(dataFolder() + "Logs/vorkast.log, " + dataFolder() + "Cache/Vorkast)"), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::exists(dataFolder() + "Logs/vorkast.log"));
    EXPECT_TRUE(std::filesystem::exists(dataFolder() + "Cache/Vorkast/GStreamerCache32.bin"));
}

TEST_F(VorkastLaunch, TheMpegTsMuxerGetsAByteStream)
{
    const std::string file = folder.file("out.ts");
    // No h264parse stands between the encoder and the muxer, so nothing else could convert the
    // stream format: the element itself has to deliver what the muxer accepts.
    ASSERT_EQ(launch("videotestsrc num-buffers=100 ! video/x-raw,format=I420,width=320,height=240 ! "
                     "vorkast 'settings=\"settings,speed-preset=1\"' ! mpegtsmux2 ! filesink location='" + file + "'"), 0)
        << output();
    EXPECT_EQ(probe(file), "h264,320,240,100\n");
}

TEST_F(VorkastLaunch, TwoElementsKeepTheirStreamsApart)
{
    const std::string large = folder.file("large.mp4");
    const std::string small = folder.file("small.mp4");
    // Both elements live in one process and so share its client and program. The two picture sizes
    // differ, so a frame that reached the wrong stream would show in the size or the frame count
    // of a file.
    ASSERT_EQ(launch("videotestsrc num-buffers=50 ! video/x-raw,format=I420,width=320,height=240 ! tee name=t ! "
                     "queue ! vorkast 'settings=\"settings,speed-preset=1\"' ! h264parse ! mp4mux ! filesink location='" +
                     large + "' t. ! queue ! videoscale ! video/x-raw,width=160,height=128 ! "
                     "vorkast 'settings=\"settings,speed-preset=1\"' ! h264parse ! mp4mux ! filesink location='" + small + "'"),
              0)
        << output();
    EXPECT_EQ(probe(large), "h264,320,240,50\n");
    EXPECT_EQ(probe(small), "h264,160,128,50\n");
}
