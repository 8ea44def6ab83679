// H264Processor on hand-made access units through a harness: the start at the first usable key
// frame, the parameter sets in front, key marking, field pairing, the IDR queue and its tags,
// and hostile codec_data and streams.

#include "tests/Server/Transcoding/Plugins/Other/OtherPlugins.h"
#include "tests/Server/Transcoding/Plugins/Other/BitWriter.h"
#include "tests/Server/Transcoding/Plugins/Other/H264TestStream.h"

#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using namespace Ombrik::Tests::H264;

namespace {

// Feeds hand-built access units to H264Processor in a GstHarness and checks the buffers and events
// that leave it. Small builders write parameter sets, slices and codec_data; the Processor wrapper
// pushes them, and a probe on the element's src pad files what comes out into one ordered list.
// The element may hold units back for its queue or for field pairing, so a test that wants the
// complete output calls end() before reading the list. Tests of the bounds and of the queue read
// the counters between pushes instead.
void registerProcessor()
{
    registerOtherPlugins();
}

using Bits = Ombrik::Tests::BitWriter;

// Main profile 320x240 with field coding allowed (frame_mbs_only_flag 0), 4-bit frame_num.
Bytes fieldSps(std::uint32_t log2MaxFrameNumMinus4 = 0)
{
    // Order count type 2 keeps order-count fields out of the slice headers, which is why
    // fieldSlice() writes none. The direct_8x8_inference bit has to be 1 as soon as
    // frame_mbs_only_flag is 0. The default argument gives 0 + 4 = 4 bits of frame_num, the width
    // fieldSlice() writes; the two must change together.
    return Bits().u(8, 77).u(8, 0).u(8, 30).ue(0).ue(log2MaxFrameNumMinus4).ue(2).ue(1).u(1, 0).ue(19).ue(7).u(1, 0).u(1, 0)
        .u(1, 1).u(1, 0).u(1, 0).nal(0x67);
}

Bytes fieldPps()
{
    // The first two values are PPS id 0 and SPS id 0. They link slice to PPS to SPS, so a refused
    // SPS leaves the slices without the field syntax needed to tell parity.
    return Bits().ue(0).ue(0).u(1, 0).u(1, 0).ue(0).ue(0).ue(0).u(1, 0).u(2, 0).ue(0).ue(0).ue(0).u(1, 1).u(1, 0).u(1, 0)
        .nal(0x68);
}

// Whole is a frame picture: fieldSlice() then clears field_pic_flag and sends no parity bit.
enum Field { Top, Bottom, Whole };

// A slice of the field stream: I in an IDR, else P.
Bytes fieldSlice(bool idr, std::uint32_t frameNum, Field field)
{
    Bits bits;
    bits.ue(0).ue(idr ? 7 : 5).ue(0).u(4, frameNum);
    bits.u(1, field == Whole ? 0 : 1);
    // The parity bit exists only after a set field_pic_flag; written for a frame, it would shift
    // the fields behind it.
    if (field != Whole)
        bits.u(1, field == Bottom ? 1 : 0);
    // idr_pic_id, present only in IDR slices.
    if (idr)
        bits.ue(0);
    // Filler in place of macroblock data; no decoder runs in these tests.
    bits.u(8, 0xa5).u(8, 0x5a);
    return bits.nal(idr ? 0x65 : 0x41);
}

// An I slice outside an IDR (open GOP), in the frame stream of H264TestStream.h.
Bytes intraSlice() { return {0x41, 0x88, 0x84, 0x21, 0xa0}; }

// Builds an avcC record with one SPS and one PPS. The profile, compatibility and level bytes are
// copied from bytes 1 to 3 of the SPS, so it needs at least four bytes. The low two bits of
// lengthByte hold the NAL length size minus one: the default 0xff means 4 bytes, 0xfd means 2.
Bytes recordOf(const Bytes& sps, const Bytes& pps, std::uint8_t lengthByte = 0xff)
{
    return concat({{1, sps[1], sps[2], sps[3], lengthByte, 0xe1, std::uint8_t(sps.size() >> 8), std::uint8_t(sps.size())}, sps,
        {1, std::uint8_t(pps.size() >> 8), std::uint8_t(pps.size())}, pps});
}

// The caller owns the returned caps. An empty codecData still sets the field, with a buffer of
// size zero.
GstCaps* avcCaps(const Bytes& codecData)
{
    GstCaps* caps = gst_caps_from_string(
        "video/x-h264,stream-format=avc,alignment=au,parsed=true,width=320,height=240,framerate=25/1");
    GstBuffer* buffer = codecData.empty() ? gst_buffer_new() : gst_buffer_new_memdup(codecData.data(), codecData.size());
    gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, buffer, nullptr);
    // The caps hold their own reference to the buffer, so the local one is dropped here.
    gst_buffer_unref(buffer);
    return caps;
}

// What left the element, in order: buffers and the events that matter here.
struct Item
{
    enum Kind { Buffer, WeakKeyframe, Tags } kind;
    // Filled for buffers only, as are the timestamps and delta; paff and idrPresent are set only
    // for Tags.
    Bytes data;
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    GstClockTime dts = GST_CLOCK_TIME_NONE;
    bool delta = false;
    bool paff = false;
    bool idrPresent = false;
};

// Owns the harness and records the output with a pad probe. The harness queues buffers and events
// separately, which would lose their relative order; the probe sees both in the order they pass.
class Processor
{
public:
    explicit Processor(const Bytes& codecData, int maxQueued = 0)
    {
        registerProcessor();
        harness = gst_harness_new_with_padnames("H264Processor", "sink", "src");
        // The property and the probe are set before the caps, so the bound holds from the first
        // unit and nothing sent in answer to the caps escapes the record.
        g_object_set(harness->element, "max-queued-frames", maxQueued, nullptr);
        GstPad* src = gst_element_get_static_pad(harness->element, "src");
        // The probe keeps a bare pointer to this object, so the object must stay where it was
        // built. The destructor tears the harness down before the mutex and the list are
        // destroyed.
        gst_pad_add_probe(src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM), record, this, nullptr);
        gst_object_unref(src);
        // The harness takes over the caps reference.
        gst_harness_set_src_caps(harness, avcCaps(codecData));
    }
    ~Processor() { gst_harness_teardown(harness); }

    // delta defaults to true, so a unit counts as flagged key only where the caller says false.
    void push(const Bytes& data, GstClockTime pts, bool delta = true, GstClockTime dts = GST_CLOCK_TIME_NONE,
        GstBufferFlags extra = GstBufferFlags(0))
    {
        GstBuffer* buffer = data.empty() ? gst_buffer_new() : gst_buffer_new_memdup(data.data(), data.size());
        GST_BUFFER_PTS(buffer) = pts;
        GST_BUFFER_DTS(buffer) = dts;
        if (delta)
            GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        GST_BUFFER_FLAG_SET(buffer, extra);
        ++pushed;
        // The harness takes the buffer. The element has to answer OK for units it holds or drops
        // as well, so broken streams must not turn into flow errors here. A failed check leaves
        // only this function; the test goes on.
        ASSERT_EQ(gst_harness_push(harness, buffer), GST_FLOW_OK);
        drain();
    }
    // The end of stream makes the element let go of what it still holds; without it the last unit
    // kept for field pairing would be missing from the list.
    void end()
    {
        gst_harness_push_event(harness, gst_event_new_eos());
        drain();
    }
    // Buffers still inside the element: pushed and not yet out.
    int held() const { return pushed - buffersOut(); }
    // Two fields merged into one buffer count once.
    int buffersOut() const
    {
        std::lock_guard<std::mutex> guard(mutex);
        int count = 0;
        for (const auto& item : items)
            count += item.kind == Item::Buffer;
        return count;
    }
    std::vector<Item> buffers() const { return only(Item::Buffer); }
    // Copies the matching items under the lock, in output order, so the result stays valid while
    // more data is pushed.
    std::vector<Item> only(Item::Kind kind) const
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<Item> out;
        for (const auto& item : items)
            if (item.kind == kind)
                out.push_back(item);
        return out;
    }
    // Keeps buffers and events together, for tests that check what comes in front of what.
    std::vector<Item> all() const
    {
        std::lock_guard<std::mutex> guard(mutex);
        return items;
    }

    GstHarness* harness;
    // Units dropped or merged inside the element stay in this count, so held() tells what is
    // inside only for streams in which every unit leaves as a buffer of its own.
    int pushed = 0;

private:
    // The tests read the recorded items, not the harness queues. Emptying the queues after each
    // push keeps thousands of buffers from piling up in the long tests.
    void drain()
    {
        while (GstBuffer* buffer = gst_harness_try_pull(harness))
            gst_buffer_unref(buffer);
        while (GstEvent* event = gst_harness_try_pull_event(harness))
            gst_event_unref(event);
    }

    static GstPadProbeReturn record(GstPad*, GstPadProbeInfo* info, gpointer data)
    {
        auto* self = static_cast<Processor*>(data);
        // Starts out as a buffer; the event branch changes the kind.
        Item item{Item::Buffer, {}};
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            item.data.resize(gst_buffer_get_size(buffer));
            // The vector has no storage to extract into when the buffer is empty.
            if (!item.data.empty())
                gst_buffer_extract(buffer, 0, item.data.data(), item.data.size());
            item.pts = GST_BUFFER_PTS(buffer);
            item.dts = GST_BUFFER_DTS(buffer);
            item.delta = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        } else {
            GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
            if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_DOWNSTREAM && gst_event_has_name(event, "weak-keyframe")) {
                item.kind = Item::WeakKeyframe;
            } else if (GST_EVENT_TYPE(event) == GST_EVENT_TAG) {
                GstTagList* tags = nullptr;
                // The list still belongs to the event, so it is not freed here.
                gst_event_parse_tag(event, &tags);
                gboolean flag = FALSE;
                item.kind = Item::Tags;
                // flag counts only when the lookup succeeded: for an absent tag the && stops
                // before reading it, so a value left by the previous lookup does no harm.
                item.paff = gst_tag_list_get_boolean(tags, "H264PAFF", &flag) && flag;
                item.idrPresent = gst_tag_list_get_boolean(tags, "H264IDRFramePresent", &flag) && flag;
                EXPECT_EQ(gst_tag_list_get_scope(tags), GST_TAG_SCOPE_STREAM);
            } else {
                // Caps, segment and other events pass on without an entry.
                return GST_PAD_PROBE_OK;
            }
        }
        // The probe can run on a streaming thread while the test reads, so the append shares a
        // lock with the readers.
        std::lock_guard<std::mutex> guard(self->mutex);
        self->items.push_back(item);
        return GST_PAD_PROBE_OK;
    }

    mutable std::mutex mutex;
    std::vector<Item> items;
};

// One frame at the 25 fps named in the caps.
constexpr GstClockTime frame = 40 * GST_MSECOND;

TEST(H264ProcessorTest, OutputStartsAtTheFirstKeyFrameWithTheParameterSetsInFront)
{
    // The last of the 30 leading slices is at 29 * 40 = 1160 ms, short of the 2 s at which the
    // next test expects a delta frame to be taken as a start. They are therefore dropped, and the
    // IDR at 1200 ms opens the output.
    Processor p(codecData());
    for (int i = 0; i < 30; ++i)
        p.push(avc({slice()}), i * frame, true, i * frame);
    p.push(avc({idr()}), 30 * frame, false, 30 * frame);
    for (int i = 31; i < 36; ++i)
        p.push(avc({slice()}), i * frame, true, i * frame);
    p.end();

    const auto out = p.buffers();
    // The IDR and the five slices after it.
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(hex(out[0].data), hex(avc({sps(), pps(), idr()})));
    EXPECT_FALSE(out[0].delta);
    EXPECT_EQ(out[0].pts, 30 * frame);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The units went in with a DTS, and it must be gone on the way out.
        EXPECT_EQ(out[i].dts, GST_CLOCK_TIME_NONE) << i;
        if (i > 0) {
            EXPECT_EQ(hex(out[i].data), hex(avc({slice()}))) << i;
        }
    }
    EXPECT_TRUE(p.only(Item::WeakKeyframe).empty());
}

TEST(H264ProcessorTest, AFirstFrameWithoutIdrIsAWeakKeyFrame)
{
    struct Case
    {
        const char* what;
        Bytes first;
        GstClockTime pts;
        bool weak;
        Bytes expected;
    };
    const Case cases[] = {
        {"I slice with in-band SPS: nothing prepended", avc({sps(), pps(), intraSlice()}), 0, true, avc({sps(), pps(), intraSlice()})},
        {"I slice of an open GOP", avc({intraSlice()}), 0, true, avc({sps(), pps(), intraSlice()})},
        {"delta frame 2 s into the segment", avc({slice()}), 2 * GST_SECOND, true, avc({sps(), pps(), slice()})},
        {"IDR", avc({idr()}), 0, false, avc({sps(), pps(), idr()})},
        {"IDR already carrying the codec_data sets", avc({sps(), pps(), idr()}), 0, false, avc({sps(), pps(), idr()})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Processor p(codecData());
        // Pushed with the delta flag in every case, the IDR ones included, so the start can't come
        // from the flag.
        p.push(c.first, c.pts);
        p.push(avc({slice()}), c.pts + frame);
        p.end();
        const auto all = p.all();
        ASSERT_GE(all.size(), 2u);
        // Caps-time events such as tags may stand ahead, so the first buffer is searched for
        // instead of taken at index 0.
        std::size_t first = 0;
        while (first < all.size() && all[first].kind != Item::Buffer)
            ++first;
        ASSERT_LT(first, all.size());
        EXPECT_EQ(hex(all[first].data), hex(c.expected));
        EXPECT_EQ(p.only(Item::WeakKeyframe).size(), c.weak ? 1u : 0u);
        if (c.weak && first > 0) {
            EXPECT_EQ(all[first - 1].kind, Item::WeakKeyframe) << "the event goes in front of the frame";
        }
        // Both the starting unit and the slice after it must come out; the start costs no frame.
        EXPECT_EQ(p.buffers().size(), 2u);
    }
}

TEST(H264ProcessorTest, KeyUnitsAreMarkedByTheirNalUnits)
{
    struct Case
    {
        const char* what;
        Bytes data;
        bool flaggedDelta;
        bool delta;
    };
    // The flag on the input is often the opposite of the expected one, so passing it through
    // unchanged would fail. An SPS makes even a P slice a key unit, while an SEI does not.
    const Case cases[] = {
        {"IDR flagged delta", avc({idr()}), true, false},
        {"SPS in front of a P slice", avc({sps(), pps(), slice()}), true, false},
        {"open-GOP I slice", avc({intraSlice()}), true, false},
        {"P slice flagged key", avc({slice()}), false, true},
        {"SEI and P slice flagged key", avc({sei(), slice()}), false, true},
    };
    Processor p(codecData());
    // An IDR first, so the output has started and no case is dropped as a leading frame. It takes
    // index 0, which is why case i is compared with out[i + 1].
    p.push(avc({idr()}), 0, false);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        p.push(cases[i].data, (i + 1) * frame, cases[i].flaggedDelta);
    p.end();
    const auto out = p.buffers();
    ASSERT_EQ(out.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(out[i + 1].delta, cases[i].delta) << cases[i].what;
}

TEST(H264ProcessorTest, FieldsOfOppositeParityOfOneFrameAreMerged)
{
    const Bytes record = recordOf(fieldSps(), fieldPps());
    const Bytes prefix = avc({fieldSps(), fieldPps()});
    // Second fields go in without a timestamp, as does the unit that must stay apart from the
    // first field.
    const GstClockTime none = GST_CLOCK_TIME_NONE;
    struct Unit
    {
        Bytes data;
        GstClockTime pts;
    };
    struct Case
    {
        const char* what;
        std::vector<Unit> units;
        std::vector<Bytes> expected;
        bool paff;
    };
    // The first frame pairs an IDR top field with a P bottom field of the same frame_num 0, so
    // pairing must accept two different NAL types.
    const Bytes topIdr = avc({fieldSlice(true, 0, Top)});
    const Bytes bottom0 = avc({fieldSlice(false, 0, Bottom)});
    const Bytes top1 = avc({fieldSlice(false, 1, Top)});
    const Bytes bottom1 = avc({fieldSlice(false, 1, Bottom)});
    const Bytes frame1 = avc({fieldSlice(false, 1, Whole)});
    const Bytes frame2 = avc({fieldSlice(false, 2, Whole)});
    // A merged frame has one delimiter between its fields: the element adds it, or keeps the one
    // the second field brings, but never ends up with two.
    const Bytes aud = avc({delimiter()});
    // In the first case four units become two buffers: frame_num 0 top and bottom, then frame_num
    // 1 top and bottom. Same parity or differing frame_num keeps units apart, and H264PAFF is then
    // not sent.
    const Case cases[] = {
        {"top and bottom field of each frame", {{topIdr, 0}, {bottom0, none}, {top1, frame}, {bottom1, none}},
            {concat({prefix, topIdr, aud, bottom0}), concat({top1, aud, bottom1})}, true},
        {"the second field brings its own delimiter", {{topIdr, 0}, {concat({aud, bottom0}), none}},
            {concat({prefix, topIdr, aud, bottom0})}, true},
        {"two top fields stay apart", {{topIdr, 0}, {top1, none}}, {concat({prefix, topIdr}), top1}, false},
        {"fields of different frames stay apart", {{topIdr, 0}, {bottom1, none}}, {concat({prefix, topIdr}), bottom1}, false},
        // A demuxer that stamps only some frames: untimestamped frames are frames, not fields.
        {"frames without timestamps stay apart", {{topIdr, 0}, {frame1, none}, {frame2, none}},
            {concat({prefix, topIdr}), frame1, frame2}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Processor p(record);
        // The loop runs by reference, so comparing addresses singles out the first unit, the only
        // one flagged key.
        for (const auto& unit : c.units)
            p.push(unit.data, unit.pts, &unit != &c.units.front());
        p.end();
        const auto out = p.buffers();
        ASSERT_EQ(out.size(), c.expected.size());
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(hex(out[i].data), hex(c.expected[i])) << i;
        const auto tags = p.only(Item::Tags);
        // Counts the tag events that carry H264PAFF: one is expected in the first case although
        // two frames are merged there.
        int paff = 0;
        for (const auto& tag : tags)
            paff += tag.paff;
        EXPECT_EQ(paff, c.paff ? 1 : 0) << "H264PAFF is sent once";
    }
}

TEST(H264ProcessorTest, FramesWaitForTheSecondIdrOnlyWhenAQueueIsAsked)
{
    for (int maxQueued : {50, 0}) {
        SCOPED_TRACE(maxQueued);
        // Both runs push the same 52 units with IDRs at 0 and 50, so only the property can explain
        // a different output.
        Processor p(codecData(), maxQueued);
        // IDR frames 2 s apart at 25 fps.
        for (int i = 0; i <= 50; ++i)
            p.push(avc({i % 50 == 0 ? idr() : slice()}), i * frame, i % 50 != 0);
        // 51 units are in by now. Without a queue 50 have left and the second IDR waits in case a
        // field follows; with a queue all 51 are still inside.
        EXPECT_EQ(p.buffersOut(), maxQueued ? 0 : 50) << "the frames before the second IDR";
        // One more unit shows that the second IDR has no partner, so it leaves and this slice
        // takes its place: 52 in, 51 out.
        p.push(avc({slice()}), 51 * frame);
        EXPECT_EQ(p.buffersOut(), 51);
        const auto all = p.all();
        std::size_t tag = 0;
        while (tag < all.size() && !(all[tag].kind == Item::Tags && all[tag].idrPresent))
            ++tag;
        ASSERT_LT(tag, all.size()) << "H264IDRFramePresent";
        std::size_t before = 0;
        // Without a queue the tag comes after the 50 frames in front of the second IDR; with one
        // it comes ahead of everything.
        for (std::size_t i = 0; i < tag; ++i)
            before += all[i].kind == Item::Buffer;
        EXPECT_EQ(before, maxQueued ? 0u : 50u) << "a held queue leaves after the tag";
        p.end();
        EXPECT_EQ(p.buffersOut(), 52);
    }
}

// No stream makes the element hold more than its bound: "max-queued-frames" until the first
// IDR, 1000 after it, plus the one access unit held for field pairing.
TEST(H264ProcessorTest, HostileStreamsStayWithinTheQueueBound)
{
    {
        SCOPED_TRACE("no IDR at all");
        Processor p(codecData(), 10);
        p.push(avc({intraSlice()}), 0);
        for (int i = 1; i < 300; ++i) {
            p.push(avc({slice()}), i * frame);
            // 10 queued plus 1 held for pairing. Checked after each push, because a total at the
            // end would hide a peak in between.
            ASSERT_LE(p.held(), 11);
        }
    }
    {
        SCOPED_TRACE("one IDR and no second");
        Processor p(codecData(), 10);
        p.push(avc({idr()}), 0, false);
        // 1300 units go well past 1001, so the limit is really reached. The property of 10 no
        // longer applies once the IDR has been seen.
        for (int i = 1; i < 1300; ++i) {
            p.push(avc({slice()}), i * frame);
            ASSERT_LE(p.held(), 1001);
        }
        p.end();
        EXPECT_EQ(p.held(), 0) << "everything leaves at the end";
    }
}

TEST(H264ProcessorTest, TenThousandFieldsWithoutAPartnerPassOneByOne)
{
    Processor p(recordOf(fieldSps(), fieldPps()));
    p.push(avc({fieldSlice(true, 0, Top)}), 0, false);
    for (int i = 1; i < 10000; ++i) {
        // All fields are top fields, so none can complete another. The remainder by 16 keeps
        // frame_num within its 4 bits.
        p.push(avc({fieldSlice(false, std::uint32_t(i % 16), Top)}), GST_CLOCK_TIME_NONE);
        ASSERT_LE(p.held(), 2);
    }
    p.end();
    EXPECT_EQ(p.buffersOut(), 10000);
    // No pair was merged, so H264PAFF must not appear, nor any other tag event.
    EXPECT_TRUE(p.only(Item::Tags).empty());
}

TEST(H264ProcessorTest, DiscontOnEveryBufferChangesNothing)
{
    // Only the bytes of the buffers are compared between the two runs, not their flags or
    // timestamps.
    std::vector<std::vector<Bytes>> outputs;
    for (bool discont : {false, true}) {
        Processor p(codecData());
        for (int i = 0; i < 60; ++i)
            p.push(avc({i % 25 == 0 ? idr() : slice()}), i * frame, i % 25 != 0, GST_CLOCK_TIME_NONE,
                discont ? GST_BUFFER_FLAG_DISCONT : GstBufferFlags(0));
        p.end();
        std::vector<Bytes> data;
        for (const auto& item : p.buffers())
            data.push_back(item.data);
        outputs.push_back(data);
    }
    // Without the count, two empty outputs would also compare equal.
    EXPECT_EQ(outputs[0].size(), 60u);
    EXPECT_EQ(outputs[0], outputs[1]);
}

// Records cut at every length, NAL length sizes of 1 to 4, and parameter sets with values out of
// range: each stream ends without reading outside its buffers (the sanitizer build) and
// without holding more than it was given.
TEST(H264ProcessorTest, HostileCodecDataAndParameterSets)
{
    const Bytes record = codecData();
    // Cut 0 gives an empty codec_data buffer, and the last cut lacks only the final byte.
    for (std::size_t cut = 0; cut < record.size(); ++cut) {
        SCOPED_TRACE("record cut at " + std::to_string(cut));
        Processor p(Bytes(record.begin(), record.begin() + std::ptrdiff_t(cut)));
        for (int i = 0; i < 8; ++i)
            p.push(avc({i == 0 ? idr() : slice()}), i * frame, i != 0);
        p.end();
        // No exact count: a cut record may leave the element without parameter sets. It must still
        // accept each push and never put out more than it got.
        EXPECT_LE(p.buffersOut(), 8);
    }
    for (std::uint8_t lengthByte : {0x00, 0x01, 0x02, 0x03, 0xfc, 0xfd, 0xfe}) {
        SCOPED_TRACE("length byte " + std::to_string(lengthByte));
        // 0x00 and 0xfc both mean 1 byte and 0x02 and 0xfe both mean 3, so the upper six bits must
        // have no effect.
        const int lengthSize = (lengthByte & 3) + 1;
        Processor p(recordOf(sps(), pps(), lengthByte));
        for (int i = 0; i < 8; ++i)
            p.push(avc({i == 0 ? idr() : slice()}, lengthSize), i * frame, i != 0);
        p.end();
        const auto out = p.buffers();
        ASSERT_EQ(out.size(), 8u);
        // The sets put in front carry length fields of the stream's own size; 4-byte lengths would
        // break the unit for a decoder set up from this record.
        EXPECT_EQ(hex(out[0].data), hex(avc({sps(), pps(), idr()}, lengthSize)));
    }
    {
        SCOPED_TRACE("parameter sets out of range");
        // log2_max_frame_num_minus4 of 40, then a PPS for an SPS that was refused, then fields.
        const Bytes badSps = fieldSps(40);
        // The refused SPS arrives twice, in codec_data and in band, so neither path may make it
        // usable.
        Processor p(recordOf(badSps, fieldPps()));
        p.push(avc({badSps, fieldPps(), fieldSlice(true, 0, Top)}), 0, false);
        // Each unit surrounds a field slice with a slice of all-one bits and a bare IDR header.
        // The parity alternates and would allow pairing if the SPS were known; 1 + 19 = 20 buffers
        // show that nothing was merged.
        for (int i = 1; i < 20; ++i)
            p.push(avc({Bytes{0x41, 0xff, 0xff, 0xff}, fieldSlice(false, 0, i % 2 ? Bottom : Top), Bytes{0x65}}),
                GST_CLOCK_TIME_NONE);
        p.end();
        EXPECT_EQ(p.buffersOut(), 20) << "slices of an unknown SPS are frames";
    }
    {
        SCOPED_TRACE("lengths past the end and empty units");
        Processor p(codecData());
        // After a good IDR come a unit of length zero and a length of 0xffffffff with a single
        // byte behind it.
        p.push(concat({avc({idr()}), {0, 0, 0, 0}, {0xff, 0xff, 0xff, 0xff, 0x41}}), 0, false);
        // Two bytes are too short even for the length field, and the next buffer has no data at
        // all. All three still pass, one buffer each.
        p.push({0, 0}, frame);
        p.push({}, 2 * frame);
        p.end();
        EXPECT_EQ(p.buffersOut(), 3);
    }
}

} // namespace
