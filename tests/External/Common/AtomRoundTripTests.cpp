/*
 * Sends atoms to a second process that echoes them, then compares what returns with the original,
 * field by field. The fixture starts GStreamer and owns the peer, and its roundTrip does one send
 * followed by one receive. The round-trip tests build atoms, pass them through it and, where a
 * field belongs to one atom type, cast the result to that type. The final test instead runs the
 * peer program in another mode, because the first id of a process can only be seen in a fresh one.
 */
#include "PeerProcess.h"

#include "External/Common/CloseStreamAtom.h"
#include "External/Common/EndOfStreamAtom.h"
#include "External/Common/ForceKeyFrameAtom.h"
#include "External/Common/InputAcceptedAtom.h"
#include "External/Common/InputDataAtom.h"
#include "External/Common/OutputAcceptedAtom.h"
#include "External/Common/OutputDataAtom.h"
#include "External/Common/SharedMemoryManager.h"

#include <gtest/gtest.h>

#include <string>

using namespace Ombrik::Talveen::External;
using namespace Ombrik::Talveen::External::Testing;

namespace {

// GoogleTest builds a new fixture object for each TEST_F, so the tests do not share a peer. The
// member _peer is constructed with the object, which means before SetUp runs.
class AtomRoundTripTest : public ::testing::Test
{
protected:
    void SetUp() override { ensureGStreamer(); }

    // Sends an atom to the echoing peer and reads the peer's own copy of it back.
    AtomPtr roundTrip(Atom& atom)
    {
        _peer.send(atom);
        AtomPtr back = _peer.receive();
        // ASSERT macros need a function returning void, so this is an EXPECT: it records the
        // failure, but a null pointer still reaches the caller.
        EXPECT_TRUE(back);
        return back;
    }

    PeerProcess _peer{"echo"};
};

GstBuffer* patternBuffer(std::size_t size)
{
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    // The second term keeps the pattern from repeating every 256 bytes, so data moved by 256 is
    // noticed: byte 0 is 0, while byte 256 is 1792 + 1, cut to 1.
    for (std::size_t i = 0; i < size; ++i)
        map.data[i] = static_cast<guint8>(i * 7 + i / 251);
    gst_buffer_unmap(buffer, &map);
    return buffer;
}

bool sameBytes(GstBuffer* a, GstBuffer* b)
{
    GstMapInfo ma, mb;
    gst_buffer_map(a, &ma, GST_MAP_READ);
    gst_buffer_map(b, &mb, GST_MAP_READ);
    // The sizes are compared first because std::equal takes its length from the first range alone
    // and would run past a shorter second one.
    bool same = ma.size == mb.size && std::equal(ma.data, ma.data + ma.size, mb.data);
    gst_buffer_unmap(a, &ma);
    gst_buffer_unmap(b, &mb);
    return same;
}

} // namespace

TEST_F(AtomRoundTripTest, DataAtomsKeepCapsSegmentBufferFieldsAndPayload)
{
    // Every position field gets its own number, so two fields swapped on the way would show. The
    // rates 1.5 and 0.25 are exact in binary, which lets them be compared with plain equality.
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    segment.flags = GST_SEGMENT_FLAG_RESET;
    segment.rate = 1.5;
    segment.applied_rate = 0.25;
    segment.base = 11;
    segment.offset = 12;
    segment.start = 13;
    segment.stop = 14;
    segment.time = 15;
    segment.position = 16;
    segment.duration = 17;

    GstBuffer* buffer = patternBuffer(10000000);
    GST_BUFFER_FLAGS(buffer) = GST_BUFFER_FLAG_DELTA_UNIT | GST_BUFFER_FLAG_DISCONT;
    GST_BUFFER_PTS(buffer) = 1000;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = 33;
    GST_BUFFER_OFFSET(buffer) = 5;
    GST_BUFFER_OFFSET_END(buffer) = 6;
    GstStructure* settings = gst_structure_new("settings", "threads", G_TYPE_UINT, 4u, "stream-format", G_TYPE_STRING,
                                               "byte-stream", nullptr);
    GstCaps* caps = gst_caps_from_string("video/x-raw, format=(string)I420, width=(int)320, height=(int)240");
    // The test releases none of settings, caps and buffer itself and reads all three again after
    // the round trip, so they must stay valid as long as input does.
    AtomPtr input(new InputDataAtom("video", settings, caps, &segment, buffer));
    const std::uint64_t id = input->id();

    AtomPtr back = roundTrip(*input);
    ASSERT_EQ(back->type(), Atom::InputData);
    auto& data = dynamic_cast<InputDataAtom&>(*back);
    EXPECT_EQ(back->streamName(), "video");
    EXPECT_EQ(back->id(), id);
    EXPECT_TRUE(gst_caps_is_equal(data.caps(), caps));
    EXPECT_TRUE(gst_structure_is_equal(data.settings(), settings));
    const GstSegment& s = data.segment();
    EXPECT_EQ(s.flags, GST_SEGMENT_FLAG_RESET);
    EXPECT_EQ(s.rate, 1.5);
    EXPECT_EQ(s.applied_rate, 0.25);
    EXPECT_EQ(s.format, GST_FORMAT_TIME);
    EXPECT_EQ((std::vector<guint64>{s.base, s.offset, s.start, s.stop, s.time, s.position, s.duration}),
              (std::vector<guint64>{11, 12, 13, 14, 15, 16, 17}));
    GstBuffer* got = data.buffer();
    EXPECT_EQ(GST_BUFFER_FLAGS(got), GST_BUFFER_FLAGS(buffer));
    EXPECT_EQ(GST_BUFFER_PTS(got), 1000u);
    EXPECT_EQ(GST_BUFFER_DTS(got), GST_CLOCK_TIME_NONE);
    EXPECT_EQ(GST_BUFFER_DURATION(got), 33u);
    EXPECT_EQ(GST_BUFFER_OFFSET(got), 5u);
    // The original has 6 here, but the copy comes back with the unset value: unlike the offset,
    // the end offset does not cross.
    EXPECT_EQ(GST_BUFFER_OFFSET_END(got), GST_BUFFER_OFFSET_NONE);
    EXPECT_TRUE(sameBytes(got, buffer));
    // The copy that came back is the peer's: it holds no block of this process.
    EXPECT_TRUE(data.memoryHandle().isEmpty());

    // No caps, no settings, an empty buffer.
    AtomPtr bare(new OutputDataAtom("video", nullptr, nullptr, gst_buffer_new()));
    AtomPtr bareBack = roundTrip(*bare);
    ASSERT_EQ(bareBack->type(), Atom::OutputData);
    auto& bareData = dynamic_cast<OutputDataAtom&>(*bareBack);
    EXPECT_EQ(bareData.caps(), nullptr);
    EXPECT_EQ(gst_buffer_get_size(bareData.buffer()), 0u);
    // No segment was passed in, so the time format is a default.
    EXPECT_EQ(bareData.segment().format, GST_FORMAT_TIME);
    // Even with zero payload bytes, the atom that was sent holds a shared memory handle.
    EXPECT_FALSE(dynamic_cast<OutputDataAtom&>(*bare).memoryHandle().isEmpty());
}

TEST_F(AtomRoundTripTest, EveryOtherAtomTypeComesBackWithItsFields)
{
    struct Case
    {
        AtomPtr atom;
        std::string text;
    };
    // The id 0xfffffffffffffffe is 2^64 - 2, so its text shows that ids keep all 64 bits and print
    // as unsigned.
    const std::vector<Case> cases = {
        {new InputAcceptedAtom("a", 7), "InputAcceptedAtom (stream: a, atomId: 7)"},
        {new OutputAcceptedAtom("b", 0xfffffffffffffffeull), "OutputAcceptedAtom (stream: b, atomId: 18446744073709551614)"},
        {new ForceKeyFrameAtom("c", 123456789012ull), "Invalid Atom"},
        {new EndOfStreamAtom("d"), "EndOfStreamAtom (stream: d)"},
        {new CloseStreamAtom("e"), "CloseStreamAtom (stream: e)"},
    };
    for (Case c : cases)
    {
        AtomPtr back = roundTrip(*c.atom);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->type(), c.atom->type());
        EXPECT_EQ(back->streamName(), c.atom->streamName());
        EXPECT_EQ(back->hasId(), c.atom->hasId());
        // Atoms whose text shows no atomId are compared here too, so id() must be callable on them
        // and agree on both sides.
        EXPECT_EQ(back->id(), c.atom->id());
        EXPECT_EQ(back->toString(), c.text);
    }
    // The loop compares only what the base class offers, so the running time needs a cast to the
    // concrete type.
    AtomPtr key(new ForceKeyFrameAtom("c", 99));
    EXPECT_EQ(dynamic_cast<ForceKeyFrameAtom&>(*roundTrip(*key)).runningTime(), 99u);
    AtomPtr output(new OutputDataAtom("f", nullptr, nullptr, gst_buffer_new()));
    EXPECT_EQ(output->toString(), "OutputDataAtom (stream: f, atomId: " + std::to_string(output->id()) + ")");
}

TEST(AtomIdTest, TheFirstIdOfAProcessIsOne)
{
    FILE* pipe = popen((std::string(ATOM_PEER) + " first-id").c_str(), "r");
    ASSERT_TRUE(pipe);
    // A 64-bit id has at most 20 digits, so 64 characters are ample. fgets keeps the newline,
    // hence "1\n" below.
    char line[64] = {};
    ASSERT_TRUE(fgets(line, sizeof line, pipe));
    pclose(pipe);
    EXPECT_EQ(std::string(line), "1\n");

    // Asking for an id twice must not advance the counter, and input and output atoms draw from
    // the same one. No other atom may take an id between these lines, or first + 1 no longer
    // holds.
    AtomPtr atom(new OutputDataAtom("s", nullptr, nullptr, nullptr));
    const std::uint64_t first = atom->id();
    EXPECT_EQ(atom->id(), first);
    AtomPtr next(new InputDataAtom("s", nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(next->id(), first + 1);
}
