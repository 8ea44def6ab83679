/*
 * Tests the SimpleAudioDecoder base class through a small subclass that records each virtual call
 * it gets. The fixture creates the element and points it at its own Calls record, so a test sets
 * the wanted failures there before it drives the element and reads the counters afterwards. Some
 * tests run the element in a harness, where input reaches set_caps and handle_frame and the copies
 * come out of the source pad; the others change its state or send pad events directly. The harness
 * tests also compare the type and order of the events sent downstream.
 */
#include "Server/Transcoding/Plugins/Other/SimpleAudioDecoder.h"

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// What the test decoder saw, by element.
struct Calls
{
    // The counters go up before a method decides on its result, so failed calls are counted too.
    int start = 0, stop = 0, open = 0, close = 0, flush = 0, setCaps = 0;
    int frames = 0, endOfStream = 0;
    // One entry for each real buffer, in order of arrival; the null buffer at end of stream adds
    // none.
    std::vector<bool> discont;
    // Read at the time of each call, so a test can switch a failure off again and retry on the
    // same element.
    bool failOpen = false, failStart = false, refuseCaps = false;
};

// The parent must stay the first member: GObject treats the address of the instance as that of its
// parent type. The calls pointer is borrowed from the fixture and must be set before the element
// changes state, because the virtual methods dereference it without a check.
struct TestDecoder
{
    SimpleAudioDecoder parent;
    Calls* calls;
};

// Adds nothing, but the parent class must come first so that classInit can cast the class pointer
// to the base class.
struct TestDecoderClass
{
    SimpleAudioDecoderClass parent_class;
};

// Valid only for instances of the test type, since the cast relies on the memory behind the
// parent.
Calls& callsOf(SimpleAudioDecoder* self)
{
    return *reinterpret_cast<TestDecoder*>(self)->calls;
}

// A "decoder" that announces 16-bit stereo at 48 kHz for any caps and passes buffers through.
GType test_decoder_get_type()
{
    // Stays 0 until the registration below is published; a thread that arrives meanwhile waits, so
    // the type name is registered once.
    static gsize type = 0;
    if (g_once_init_enter(&type))
    {
        // These lambdas capture nothing, which lets them convert to the C function pointers of the
        // class. Their state therefore has to come from the instance, through callsOf.
        auto classInit = [](gpointer klass, gpointer) {
            auto* decoder = static_cast<SimpleAudioDecoderClass*>(klass);
            decoder->start = [](SimpleAudioDecoder* self) -> gboolean {
                ++callsOf(self).start;
                return !callsOf(self).failStart;
            };
            // The incremented counter is above 0, so this counts the call and reports success in
            // one expression.
            decoder->stop = [](SimpleAudioDecoder* self) -> gboolean { return ++callsOf(self).stop > 0; };
            decoder->open = [](SimpleAudioDecoder* self) -> gboolean {
                ++callsOf(self).open;
                return !callsOf(self).failOpen;
            };
            decoder->close = [](SimpleAudioDecoder* self) -> gboolean { return ++callsOf(self).close > 0; };
            decoder->flush = [](SimpleAudioDecoder* self, gboolean) { ++callsOf(self).flush; };
            decoder->set_caps = [](SimpleAudioDecoder* self, GstCaps*) -> gboolean {
                ++callsOf(self).setCaps;
                if (callsOf(self).refuseCaps)
                    return FALSE;
                GstAudioInfo info;
                gst_audio_info_set_format(&info, GST_AUDIO_FORMAT_S16LE, 48000, 2, nullptr);
                // The input caps are not looked at: the output format is the same each time, which
                // is what lets a test expect no second caps event.
                return simple_audio_decoder_set_output_format(self, &info);
            };
            decoder->handle_frame = [](SimpleAudioDecoder* self, GstBuffer* buffer) -> GstFlowReturn {
                // A null buffer is the request to drain at end of stream. Nothing is held back
                // here, so it is only counted.
                if (!buffer)
                {
                    ++callsOf(self).endOfStream;
                    return GST_FLOW_OK;
                }
                ++callsOf(self).frames;
                callsOf(self).discont.push_back(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT));
                // The copy keeps the timestamps and flags of the input, and the result of the push
                // becomes the result of the frame.
                return simple_audio_decoder_push(self, gst_buffer_copy(buffer));
            };
        };
        // There is no instance init function; the fixture fills in the calls pointer right after
        // creation.
        const GTypeInfo info = {sizeof(TestDecoderClass), nullptr, nullptr, classInit, nullptr, nullptr,
                                sizeof(TestDecoder), 0, nullptr, nullptr};
        g_once_init_leave(&type, g_type_register_static(SIMPLE_AUDIO_DECODER_TYPE, "TestSimpleAudioDecoder", &info,
                                                        GTypeFlags(0)));
    }
    return type;
}

class SimpleAudioDecoderTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

    void SetUp() override
    {
        element = GST_ELEMENT(g_object_new(test_decoder_get_type(), nullptr));
        reinterpret_cast<TestDecoder*>(element)->calls = &calls;
    }
    void TearDown() override
    {
        // A test without a harness leaves the floating reference from creation in place, so it is
        // sunk before it is dropped. Such a test must first bring the element back to the NULL
        // state.
        if (harness)
            gst_harness_teardown(harness);
        else
            gst_object_unref(gst_object_ref_sink(element));
    }

    // Attaching the harness starts the element, which calls open and start, and setting the caps
    // leads to set_caps. Failures meant for these calls must be set before this.
    GstHarness* start()
    {
        harness = gst_harness_new_with_element(element, "sink", "src");
        gst_harness_set_src_caps_str(harness, "audio/x-test");
        return harness;
    }

    // Eight bytes are two frames of 16-bit stereo. The contents are left uninitialized because the
    // tests look only at events, flags and counts.
    GstFlowReturn push(GstClockTime pts)
    {
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 8, nullptr);
        GST_BUFFER_PTS(buffer) = pts;
        return gst_harness_push(harness, buffer);
    }

    // The types of the events the source pad sent since the last call.
    std::vector<GstEventType> sentEvents()
    {
        std::vector<GstEventType> types;
        while (GstEvent* event = gst_harness_try_pull_event(harness))
        {
            types.push_back(GST_EVENT_TYPE(event));
            gst_event_unref(event);
        }
        return types;
    }

    // Lives in the fixture, so it is still there when TearDown shuts the element down and the last
    // stop and close are counted.
    Calls calls;
    GstElement* element = nullptr;
    GstHarness* harness = nullptr;
};

TEST_F(SimpleAudioDecoderTest, CapsAndSegmentGoDownstreamJustBeforeTheNextBuffer)
{
    start();
    EXPECT_EQ(1, calls.open);
    EXPECT_EQ(1, calls.start);
    EXPECT_EQ(1, calls.setCaps);
    EXPECT_EQ(std::vector<GstEventType>{GST_EVENT_STREAM_START}, sentEvents()) << "input caps and segment are held";

    ASSERT_EQ(GST_FLOW_OK, push(0));
    EXPECT_EQ((std::vector<GstEventType>{GST_EVENT_CAPS, GST_EVENT_SEGMENT}), sentEvents());
    GstCaps* caps = gst_pad_get_current_caps(harness->sinkpad);
    GstAudioInfo info;
    ASSERT_TRUE(gst_audio_info_from_caps(&info, caps));
    EXPECT_EQ(GST_AUDIO_FORMAT_S16LE, GST_AUDIO_INFO_FORMAT(&info));
    EXPECT_EQ(48000, GST_AUDIO_INFO_RATE(&info));
    EXPECT_EQ(2, GST_AUDIO_INFO_CHANNELS(&info));
    gst_caps_unref(caps);

    // Equal caps again: no second set_caps and nothing sent; a new segment waits for the next buffer.
    gst_harness_set_src_caps_str(harness, "audio/x-test");
    EXPECT_EQ(1, calls.setCaps);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    segment.start = GST_SECOND;
    EXPECT_TRUE(gst_harness_push_event(harness, gst_event_new_segment(&segment)));
    EXPECT_TRUE(sentEvents().empty());
    ASSERT_EQ(GST_FLOW_OK, push(GST_SECOND));
    EXPECT_EQ(std::vector<GstEventType>{GST_EVENT_SEGMENT}, sentEvents()) << "the format did not change: no caps";
    EXPECT_EQ(2u, gst_harness_buffers_received(harness));
}

// Traced: the first 40 ms has nothing before it, the second is equal and not below, and a missing
// PTS is not marked. 20 ms is below 40 ms and is marked. 30 ms is not, because it is compared with
// the 20 ms just before it and not with the highest PTS so far.
TEST_F(SimpleAudioDecoderTest, OnlyAPtsBelowTheLastIsMarkedDiscontinuous)
{
    start();
    push(40 * GST_MSECOND);
    push(40 * GST_MSECOND);
    push(GST_CLOCK_TIME_NONE);
    push(20 * GST_MSECOND);
    push(30 * GST_MSECOND);
    EXPECT_EQ((std::vector<bool>{false, false, false, true, false}), calls.discont);
}

TEST_F(SimpleAudioDecoderTest, GapsBeforeTheFirstCapsAreRefusedAndEosDrainsFirst)
{
    start();
    // Empties the queue, so that the later comparisons see only new events.
    sentEvents();
    EXPECT_FALSE(gst_harness_push_event(harness, gst_event_new_gap(0, GST_MSECOND)));
    push(0);
    sentEvents();
    EXPECT_TRUE(gst_harness_push_event(harness, gst_event_new_gap(GST_MSECOND, GST_MSECOND)));
    EXPECT_EQ(std::vector<GstEventType>{GST_EVENT_GAP}, sentEvents());

    EXPECT_TRUE(gst_harness_push_event(harness, gst_event_new_eos()));
    EXPECT_EQ(1, calls.endOfStream);
    EXPECT_EQ(std::vector<GstEventType>{GST_EVENT_EOS}, sentEvents());

    // The flush pair must lead to a single flush call, not one for each event.
    gst_harness_push_event(harness, gst_event_new_flush_start());
    gst_harness_push_event(harness, gst_event_new_flush_stop(TRUE));
    EXPECT_EQ(1, calls.flush);
}

TEST_F(SimpleAudioDecoderTest, StateChangesCallTheSubclassAndFailWithItsErrors)
{
    calls.failOpen = true;
    GstBus* bus = gst_bus_new();
    // Errors posted by an element without a bus are dropped, so the bus has to be set before the
    // first state change.
    gst_element_set_bus(element, bus);
    EXPECT_EQ(GST_STATE_CHANGE_FAILURE, gst_element_set_state(element, GST_STATE_READY));
    GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    ASSERT_NE(nullptr, message);
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    EXPECT_TRUE(g_error_matches(error, GST_LIBRARY_ERROR, GST_LIBRARY_ERROR_INIT));
    EXPECT_NE(nullptr, std::strstr(debug, "Failed to open codec"));
    g_clear_error(&error);
    g_free(debug);
    gst_message_unref(message);

    calls.failOpen = false;
    calls.failStart = true;
    // The element reaches READY through open, and only the step to PAUSED calls start. After that
    // step fails it remains in READY, so the next try does not open it again.
    EXPECT_EQ(GST_STATE_CHANGE_SUCCESS, gst_element_set_state(element, GST_STATE_READY));
    EXPECT_EQ(GST_STATE_CHANGE_FAILURE, gst_element_set_state(element, GST_STATE_PAUSED));
    message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    ASSERT_NE(nullptr, message);
    gst_message_parse_error(message, &error, &debug);
    EXPECT_NE(nullptr, std::strstr(debug, "Failed to start codec"));
    g_clear_error(&error);
    g_free(debug);
    gst_message_unref(message);

    calls.failStart = false;
    EXPECT_NE(GST_STATE_CHANGE_FAILURE, gst_element_set_state(element, GST_STATE_PAUSED));
    EXPECT_EQ(GST_STATE_CHANGE_SUCCESS, gst_element_set_state(element, GST_STATE_NULL));
    // Open and start each failed once and succeeded once. Stop and close answer only the
    // successful calls, so each is counted once.
    EXPECT_EQ(2, calls.open);
    EXPECT_EQ(2, calls.start);
    EXPECT_EQ(1, calls.stop);
    EXPECT_EQ(1, calls.close);
    gst_element_set_bus(element, nullptr);
    gst_object_unref(bus);
}

TEST_F(SimpleAudioDecoderTest, RefusedCapsFailTheCapsEventAndAreNotKept)
{
    calls.refuseCaps = true;
    // The pads become active on the way to PAUSED; before that they would refuse the events for
    // another reason than the caps.
    ASSERT_NE(GST_STATE_CHANGE_FAILURE, gst_element_set_state(element, GST_STATE_PAUSED));
    GstPad* sink = gst_element_get_static_pad(element, "sink");
    EXPECT_TRUE(gst_pad_send_event(sink, gst_event_new_stream_start("s")));
    GstCaps* caps = gst_caps_new_empty_simple("audio/x-test");
    EXPECT_FALSE(gst_pad_send_event(sink, gst_event_new_caps(caps)));
    EXPECT_FALSE(gst_pad_send_event(sink, gst_event_new_caps(caps)));
    EXPECT_EQ(2, calls.setCaps) << "refused caps are asked again";
    gst_caps_unref(caps);
    gst_object_unref(sink);
    gst_element_set_state(element, GST_STATE_NULL);
}

} // namespace
