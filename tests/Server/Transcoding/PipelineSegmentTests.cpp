/*
 * Checks how pipeline segments create, link, log and remove GStreamer elements, using small real
 * pipelines. The fixture owns a pipeline and a recording log sink; a segment puts its elements
 * into that pipeline, and the tests read the outcome from pads, parents, the bus and the recorded
 * lines. Much of what is checked is ownership: who holds a reference, and what is left once a
 * segment lets go.
 */
#include "Server/Transcoding/StraightPipelineSegment.h"

#include "Server/Foundation/AutoPtr.h"
#include "Server/Transcoding/LoggingGroup.h"
#include "TranscodingHome.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Ombrik::Talveen::Transcoding;
using Ombrik::Foundation::AutoPtr;

namespace {

// Each test gets a new pipeline, while GStreamer is started once for the suite. The log sink
// outlives the single test.
class PipelineSegmentTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
    void SetUp() override
    {
        sink = &TranscodingTests::recordingSink("transcoding.segment");
        // Drops the lines recorded by earlier tests, so a search in the log can't find one of
        // theirs.
        sink->take();
        pipeline = gst_pipeline_new("pipeline");
        setLoggingGroup(pipeline, Ombrik::Talveen::Logging::LoggingContext("offline"));
    }
    void TearDown() override
    {
        // An element must be back in the NULL state before its last reference goes; otherwise its
        // threads and resources would still be in use.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }

    // The bin takes over the floating reference of the new element. The returned pointer is
    // borrowed and stays valid while the element is in the pipeline.
    GstElement* add(const char* factory, const char* name)
    {
        GstElement* element = gst_element_factory_make(factory, name);
        gst_bin_add(GST_BIN(pipeline), element);
        return element;
    }
    // Runs the pipeline to its end; the first error's message, or "" at end of stream.
    std::string run()
    {
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstBus* bus = gst_element_get_bus(pipeline);
        // Waits at most 60 seconds, and a null message then becomes "timeout". A stuck pipeline
        // thus fails the comparison with "" instead of hanging the test.
        GstMessage* message = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                         static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        gst_object_unref(bus);
        std::string result = message ? "" : "timeout";
        if (message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
        {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            result = error->message;
            g_error_free(error);
        }
        if (message)
            gst_message_unref(message);
        return result;
    }
    // Looks for a line with exactly this priority and text, without removing it. The older lines
    // stay in the record until take() is called.
    bool logged(int priority, const std::string& text)
    {
        for (const auto& [p, t] : sink->messages)
        {
            if (p == priority && t == text)
                return true;
        }
        return false;
    }

    GstElement* pipeline = nullptr;
    TranscodingTests::RecordingSink* sink = nullptr;
};

GstPad* pad(GstElement* element, const char* name)
{
    GstPad* found = gst_element_get_static_pad(element, name);
    // The lookup returned a new reference, which is given back at once so that callers can use the
    // pad inside an expression. The pointer must not outlive the element.
    gst_object_unref(found);  // the element keeps it
    return found;
}

TEST_F(PipelineSegmentTest, ChainGrowsAtItsEndAndRunsData)
{
    GstElement* source = add("videotestsrc", "source");
    g_object_set(source, "num-buffers", 5, nullptr);
    // The segment starts behind the source's pad. The source itself belongs to the test and
    // doesn't count among the segment's elements.
    AutoPtr<StraightPipelineSegment> segment(new StraightPipelineSegment(GST_BIN(pipeline), pad(source, "src")));
    GstElement* convert = segment->createElement("videoconvert");
    segment->appendElement(convert);
    GstElement* scale = segment->createElement("videoscale");
    GstCaps* caps = gst_caps_from_string("video/x-raw,width=64,height=48");
    // Appends the element together with a caps filter behind it, which is why three append calls
    // lead to four elements: converter, scaler, filter and sink. The test keeps its own reference
    // to the caps and has to drop it.
    segment->appendCapsFilter(scale, caps);
    gst_caps_unref(caps);
    GstElement* last = segment->createElement("fakesink");
    segment->appendElement(last);

    ASSERT_EQ(segment->getElements().size(), 4u);
    // Index 2 is the filter, right after the scaler.
    GstElement* filter = *std::next(segment->getElements().begin(), 2);
    EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(filter)), "capsfilter");
    // appendElement after appendCapsFilter links to the filter.
    GstPad* peer = gst_pad_get_peer(pad(last, "sink"));
    EXPECT_EQ(GST_OBJECT_PARENT(peer), GST_OBJECT(filter));
    gst_object_unref(peer);
    EXPECT_EQ(segment->getSrcPad(), nullptr) << "a sink has no src pad";
    // The answer comes with a reference that the caller must release, in contrast to the helper
    // pad().
    GstPad* sinkPad = segment->getSinkPad();
    EXPECT_EQ(sinkPad, pad(convert, "sink"));
    gst_object_unref(sinkPad);
    EXPECT_TRUE(logged(6, "Linking element 'source' with '" + std::string(GST_ELEMENT_NAME(convert)) + "' succeeded."));

    EXPECT_EQ(run(), "");
    // The caps are still set after the end of the stream because the pipeline hasn't been stopped
    // yet. The width of 64 at the last element shows that data really went through the filter.
    GstCaps* arrived = gst_pad_get_current_caps(pad(last, "sink"));
    ASSERT_NE(arrived, nullptr);
    gint width = 0;
    gst_structure_get_int(gst_caps_get_structure(arrived, 0), "width", &width);
    EXPECT_EQ(width, 64);
    gst_caps_unref(arrived);
}

TEST_F(PipelineSegmentTest, MissingFactoryAndFailedLinks)
{
    AutoPtr<BasePipelineSegment> segment(new BasePipelineSegment(GST_BIN(pipeline)));
    // An unknown factory gives null and a log line, not an exception, so callers have to check the
    // result.
    EXPECT_EQ(segment->createElement("nosuchfactory"), nullptr);
    EXPECT_TRUE(logged(1, "Couldn't create element 'nosuchfactory'."));

    // Video into an audio element: one log line and one "Decoder" error on the bus.
    GstElement* source = add("videotestsrc", "video");
    GstElement* audio = segment->createElement("audioconvert");
    // Both elements must be in the same bin before they are linked, or the link would fail because
    // of their parents and not because of their formats.
    segment->addElement(audio);
    GstBus* bus = gst_element_get_bus(pipeline);
    EXPECT_FALSE(segment->linkElements(source, audio, true));
    const std::string expected = "Couldn't link element 'video' with '" + std::string(GST_ELEMENT_NAME(audio)) + "'.";
    EXPECT_TRUE(logged(1, "Linking element 'video' with '" + std::string(GST_ELEMENT_NAME(audio)) + "' failed."));
    // Taking a filtered message also discards other kinds queued before it. The second call
    // further down therefore finds nothing but a further error, if there were one.
    GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    ASSERT_NE(message, nullptr);
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    EXPECT_EQ(error->domain, g_quark_from_string("Decoder"));
    EXPECT_EQ(error->code, 0);
    EXPECT_EQ(std::string(error->message), expected);
    g_error_free(error);
    gst_message_unref(message);
    EXPECT_EQ(gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR), nullptr) << "exactly one";

    // Pads: the same error, and the caps in the log; without postError nothing is posted.
    EXPECT_FALSE(segment->linkPads(pad(source, "src"), pad(audio, "sink"), true));
    message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    ASSERT_NE(message, nullptr);
    gst_message_unref(message);
    // Clears the log so that the next attempt can be checked for exactly one line.
    sink->take();
    EXPECT_FALSE(segment->linkPads(pad(source, "src"), pad(audio, "sink"), false));
    EXPECT_EQ(gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR), nullptr);
    auto lines = sink->take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second.rfind("Linking element 'video' with '", 0), 0u);
    // -4 is GST_PAD_LINK_NOFORMAT: the two pads have no caps in common.
    EXPECT_NE(lines[0].second.find("failed (-4).\nCouldn't link caps 'video/x-raw"), std::string::npos) << lines[0].second;
    // A null pad is logged but posts nothing on the bus, even though posting was asked for.
    EXPECT_FALSE(segment->linkPads(nullptr, pad(audio, "sink"), true));
    EXPECT_TRUE(logged(1, "Trying to link a null pad"));
    EXPECT_EQ(gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR), nullptr);
    gst_object_unref(bus);

    // A segment without a parent can still be constructed; the missing bin is reported in the log.
    AutoPtr<BasePipelineSegment> orphan(new BasePipelineSegment(nullptr));
    EXPECT_TRUE(logged(2, "Parent can't be NULL!"));
}

TEST_F(PipelineSegmentTest, RemovingElements)
{
    AutoPtr<BasePipelineSegment> segment(new BasePipelineSegment(GST_BIN(pipeline)));
    GstElement* first = segment->createElement("identity");
    GstElement* second = segment->createElement("identity");
    segment->addElement(first);
    segment->addElement(second);
    // The extra references keep both elements alive after the segment has dropped them, so that
    // their state and parent can be read.
    gst_object_ref(first);
    gst_object_ref(second);

    GstElement* stranger = add("identity", "stranger");
    // This element is in the same pipeline but was never added to the segment, so the request has
    // no effect.
    segment->removeElement(stranger);
    EXPECT_EQ(GST_OBJECT_PARENT(stranger), GST_OBJECT(pipeline)) << "not the segment's";
    EXPECT_EQ(segment->getElements().size(), 2u);

    // One already out of its bin: skipped in the first pass, still set to NULL and dropped.
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    gst_bin_remove(GST_BIN(pipeline), first);
    segment->removeAllElements();
    EXPECT_TRUE(segment->getElements().isEmpty());
    // Pending state messages hold their elements.
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_flushing(bus, TRUE);
    gst_object_unref(bus);
    for (GstElement* element : {first, second})
    {
        EXPECT_EQ(GST_OBJECT_PARENT(element), nullptr);
        EXPECT_EQ(GST_STATE(element), GST_STATE_NULL);
        // A count of 1 shows that neither the segment nor the bin kept a reference. It holds only
        // after the bus has been flushed.
        EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(element), 1) << "only the test's reference is left";
        gst_object_unref(element);
    }
}

TEST_F(PipelineSegmentTest, ReleaseUnlinksFromTheNeighbours)
{
    GstElement* source = add("audiotestsrc", "source");
    GstElement* downstream = add("fakesink", "downstream");
    auto* segment = new StraightPipelineSegment(GST_BIN(pipeline), pad(source, "src"));
    GstElement* first = segment->createElement("identity");
    GstElement* second = segment->createElement("audioconvert");
    segment->appendElement(first);
    segment->appendElement(second);
    ASSERT_EQ(gst_pad_link(segment->getSrcPad(), pad(downstream, "sink")), GST_PAD_LINK_OK);
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    // Waits for the change to PAUSED to complete, so that release() meets elements with running
    // threads and not a pipeline still starting.
    gst_element_get_state(pipeline, nullptr, nullptr, 30 * GST_SECOND);
    gst_object_ref(first);
    gst_object_ref(second);

    // Into the segment from outside, through its upstream peer.
    segment->pushEvent(gst_event_new_flush_start());
    segment->pushEvent(gst_event_new_flush_stop(TRUE));

    // Gives up the reference from construction, which was never put into an AutoPtr. The segment
    // pointer must not be used afterwards.
    segment->release();
    EXPECT_FALSE(gst_pad_is_linked(pad(source, "src")));
    EXPECT_FALSE(gst_pad_is_linked(pad(downstream, "sink")));
    // The link between the two elements of the segment is gone as well, not just those to the
    // neighbours.
    EXPECT_FALSE(gst_pad_is_linked(pad(first, "src")));
    for (GstElement* element : {first, second})
    {
        EXPECT_EQ(GST_OBJECT_PARENT(element), nullptr);
        EXPECT_EQ(GST_STATE(element), GST_STATE_NULL);
        gst_object_unref(element);
    }
}

TEST_F(PipelineSegmentTest, EmptySegmentAnswersTheSinkPadItsEndIsLinkedTo)
{
    GstElement* source = add("audiotestsrc", "source");
    GstElement* downstream = add("fakesink", "downstream");
    gst_element_link(source, downstream);
    AutoPtr<StraightPipelineSegment> segment(new StraightPipelineSegment(GST_BIN(pipeline), pad(source, "src")));
    // Without elements of its own, the segment looks at the pad it starts from and answers that
    // pad's peer. Here this is the sink's pad.
    GstPad* sinkPad = segment->getSinkPad();
    EXPECT_EQ(sinkPad, pad(downstream, "sink"));
    gst_object_unref(sinkPad);
    segment->pushEvent(gst_event_new_eos());  // no element of its own: goes nowhere but is not leaked

    // With neither a pad nor elements there is no peer to ask: the answer is null, and an event
    // pushed in has nowhere to go.
    AutoPtr<StraightPipelineSegment> unlinked(new StraightPipelineSegment(GST_BIN(pipeline), nullptr));
    EXPECT_EQ(unlinked->getSinkPad(), nullptr);
    unlinked->pushEvent(gst_event_new_eos());
}

} // namespace
