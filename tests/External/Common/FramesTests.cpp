/*
 * Checks the byte form of atoms in both directions, without a peer process: Frames::make turns an
 * atom into a frame, and Frames::parse turns a body back into an atom. A frame is a four-byte
 * length that counts itself, followed by a body that begins with the atom type. parse takes the
 * body alone, so bodyOf strips the length first. BodyBuilder writes bodies field by field where a
 * test needs bytes that an atom would not produce. The closing tests feed in cut or contradictory
 * input, and the last one goes through a pipe to exercise Frames::readBody.
 */
#include "PeerProcess.h"

#include "External/Common/BufferReader.h"
#include "External/Common/BufferWriter.h"
#include "External/Common/CalculatingWriter.h"
#include "External/Common/CreateAtom.h"
#include "External/Common/EndOfStreamAtom.h"
#include "External/Common/Frames.h"
#include "External/Common/InputAcceptedAtom.h"
#include "External/Common/InputDataAtom.h"
#include "External/Common/SharedMemoryManager.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace Ombrik::Talveen::External;
using Ombrik::Talveen::External::Testing::ensureGStreamer;

namespace {

// Takes ints so that numbers and characters can be mixed in one list; each value is cut to a
// single byte.
std::vector<char> bytes(std::initializer_list<int> values)
{
    std::vector<char> result;
    for (int v : values)
        result.push_back(static_cast<char>(v));
    return result;
}

// The frame must hold at least the four length bytes, or the start iterator would lie past the
// end.
std::vector<char> bodyOf(const std::vector<char>& frame)
{
    return std::vector<char>(frame.begin() + 4, frame.end());
}

// Little helper to build bodies by hand, as a peer might send them.
struct BodyBuilder : CalculatingWriter
{
    std::vector<char> out;
    // The typed writers of the base class send their bytes through this call, so out collects the
    // fields in the order in which they are written.
    void write(const void* data, std::size_t length) override
    {
        out.insert(out.end(), static_cast<const char*>(data), static_cast<const char*>(data) + length);
    }
};

class FramesTest : public ::testing::Test
{
protected:
    void SetUp() override { ensureGStreamer(); }
};

} // namespace

TEST_F(FramesTest, GoldenFramesAreWrittenAndReadByteForByte)
{
    // The first four bytes are the total, 0x13 = 19: 4 for the length itself, 4 for the type, 8
    // for the string length and 3 for "ab" with its terminator. The string length is 2, without
    // the terminator. The second frame adds an eight-byte id, giving 0x1b = 27.
    const std::vector<char> endOfStream =
        bytes({0x13, 0, 0, 0, 0x1e, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 0});
    const std::vector<char> inputAccepted = bytes({0x1b, 0, 0, 0, 0x0b, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 0,
                                                   1, 0, 0, 0, 0, 0, 0, 0});

    AtomPtr eos(new EndOfStreamAtom("ab"));
    CalculatingWriter counter;
    eos->write(counter);
    // The atom writes only its body, 4 + 8 + 3 bytes; the four length bytes are added by
    // Frames::make.
    EXPECT_EQ(counter.total(), 15u);
    EXPECT_EQ(Frames::make(*eos), endOfStream);
    AtomPtr ack(new InputAcceptedAtom("ab", 1));
    EXPECT_EQ(Frames::make(*ack), inputAccepted);

    AtomPtr readEos = Frames::parse(bodyOf(endOfStream));
    ASSERT_TRUE(readEos);
    EXPECT_EQ(readEos->type(), Atom::EndOfStream);
    EXPECT_EQ(readEos->streamName(), "ab");
    // Writing the parsed atom again must give the same bytes, which shows that reading lost
    // nothing.
    EXPECT_EQ(Frames::make(*readEos), endOfStream);
    AtomPtr readAck = Frames::parse(bodyOf(inputAccepted));
    ASSERT_TRUE(readAck);
    EXPECT_EQ(readAck->type(), Atom::InputAccepted);
    EXPECT_EQ(readAck->id(), 1u);
    EXPECT_EQ(Frames::make(*readAck), inputAccepted);

    AtomPtr unnamed(new EndOfStreamAtom(""));
    std::vector<char> frame = Frames::make(*unnamed);
    // An empty name still takes its length and terminator: 4 + 4 + 8 + 1 = 17, the smallest frame
    // in these tests.
    ASSERT_EQ(frame.size(), 17u);
    EXPECT_EQ(Frames::parse(bodyOf(frame))->streamName(), "");
}

TEST_F(FramesTest, StringsSegmentsAndHandlesHaveTheirByteForms)
{
    BodyBuilder empty;
    empty.writeString("");
    EXPECT_EQ(empty.out, std::vector<char>(9, 0));

    struct Case
    {
        std::vector<char> body;
        std::string text;
    };
    // In the second case the length 3 covers 'a', 0 and 'b'. The text ends at the first zero, yet
    // all twelve bytes are consumed, so a field that followed would still be read from the right
    // place.
    for (const Case& c : {Case{bytes({2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 0}), "ab"},
                          Case{bytes({3, 0, 0, 0, 0, 0, 0, 0, 'a', 0, 'b', 0}), "a"},
                          // The high half of the length is ignored.
                          Case{bytes({1, 0, 0, 0, 7, 0, 0, 0, 'x', 0}), "x"}})
    {
        BufferReader reader(c.body.data(), c.body.size());
        EXPECT_EQ(reader.readString(), c.text);
        EXPECT_EQ(reader.remaining(), 0u);
    }

    // A segment text cut before "format" leaves "format" and every later field zero.
    BodyBuilder partial;
    partial.writeString("segment, flags=(int)1, rate=(double)2, applied_rate=(double)0.5, base=(guint64)7;");
    BufferReader segmentReader(partial.out.data(), partial.out.size());
    // The segment is not initialised here, so the zeros expected below have to be written by
    // readSegment.
    GstSegment segment;
    segmentReader.readSegment(segment);
    EXPECT_EQ(segment.flags, 1);
    EXPECT_EQ(segment.rate, 2.0);
    EXPECT_EQ(segment.applied_rate, 0.5);
    EXPECT_EQ(segment.format, 0);
    // The text does say base=7, but base comes after the absent format, so its value is dropped.
    EXPECT_EQ(segment.base, 0u);

    BodyBuilder handle;
    handle.writeMemoryHandle(SharedMemoryHandle(64, std::string(28, 'a'), 8388608));
    // The name takes 28 of the 37 bytes, leaving nine for its framing, the offset and the segment
    // size. The string form above would use up those nine on its length and terminator alone.
    EXPECT_EQ(handle.out.size(), 37u);
    BufferReader handleReader(handle.out.data(), handle.out.size());
    SharedMemoryHandle read = handleReader.readMemoryHandle();
    EXPECT_EQ(read.name(), std::string(28, 'a'));
    EXPECT_EQ(read.offset(), 64);
    EXPECT_EQ(read.segmentSize(), 8388608);
}

TEST_F(FramesTest, UnknownTypesYieldNullAfterTheTypeOnly)
{
    for (int type : {13, 22, 39, 0, -1})
    {
        std::vector<char> body = bodyOf(Frames::make(*AtomPtr(new EndOfStreamAtom("ab"))));
        // Only the type is overwritten; the rest stays a well-formed body, so the null result is
        // due to the type alone.
        std::memcpy(body.data(), &type, 4);
        BufferReader reader(body.data(), body.size());
        EXPECT_FALSE(createAtom(reader)) << type;
        // The body has 15 bytes, so 11 must remain: nothing after the type may be consumed.
        EXPECT_EQ(reader.remaining(), body.size() - 4) << type;
    }
}

TEST_F(FramesTest, InlinePayloadsAreRead)
{
    BodyBuilder body;
    // The fields carry no names, so their order is the format: type, stream name, id, caps,
    // segment, buffer fields, payload marker, payload size, payload.
    body.writeInt32(Atom::OutputData);
    body.writeString("s");
    body.writeUInt64(5);
    body.writeCaps(nullptr);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    body.writeSegment(segment);
    // This buffer only lends its timestamps to the body. Once they are written as bytes it can be
    // released.
    GstBuffer* fields = gst_buffer_new();
    GST_BUFFER_PTS(fields) = 40;
    body.writeBufferFields(fields);
    gst_buffer_unref(fields);
    // 'I' says that the payload bytes follow in the body itself; the malformed cases below use 'S'
    // where a shared memory handle follows instead.
    body.writeUInt8('I');
    body.writeInt32(3);
    body.write("xyz", 3);

    AtomPtr atom = Frames::parse(body.out);
    ASSERT_TRUE(atom);
    auto* data = dynamic_cast<AtomWithIdCapsSegmentAndBuffer*>(atom.get());
    ASSERT_TRUE(data);
    EXPECT_EQ(atom->id(), 5u);
    EXPECT_EQ(data->caps(), nullptr);
    EXPECT_EQ(GST_BUFFER_PTS(data->buffer()), 40u);
    ASSERT_EQ(gst_buffer_get_size(data->buffer()), 3u);
    char copy[3];
    gst_buffer_extract(data->buffer(), 0, copy, 3);
    // The copied bytes have no terminator, so the length has to be given.
    EXPECT_EQ(std::string(copy, 3), "xyz");
    EXPECT_TRUE(data->memoryHandle().isEmpty());
}

// Every body is read from an exactly sized heap block, so that AddressSanitizer catches a
// read past its end.
TEST_F(FramesTest, MalformedBodiesAreRefusedWithinTheirBounds)
{
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 100, nullptr);
    gst_buffer_memset(buffer, 0, 7, 100);
    AtomPtr input(new InputDataAtom("stream", gst_structure_new_empty("settings"),
                                    gst_caps_from_string("video/x-raw, width=(int)320"), nullptr, buffer));
    const std::vector<char> valid = bodyOf(Frames::make(*input));
    // The uncut body must parse first; otherwise the exceptions below could have some cause other
    // than the cut.
    ASSERT_TRUE(Frames::parse(valid));

    // Tries every shorter length, the empty body included, so a cut falls inside each field as
    // well as between fields.
    for (std::size_t length = 0; length < valid.size(); ++length)
    {
        std::vector<char> cut(valid.begin(), valid.begin() + static_cast<long>(length));
        EXPECT_THROW(Frames::parse(cut), Poco::DataFormatException) << "cut at " << length;
    }

    struct Case
    {
        const char* what;
        std::function<void(BodyBuilder&)> tail;  // what follows the payload's size field
        std::int32_t size;
    };
    const std::string name(28, 'c');
    // Each case departs from a good handle in one respect. A block at 8388600 with 9 bytes would
    // end at 8388609, one past the segment size of 8388608. The name with the path still has 28
    // characters, so only its characters can get it refused, not its length.
    const std::vector<Case> cases = {
        {"negative size", [&](BodyBuilder& b) { b.writeMemoryHandle(SharedMemoryHandle(64, name, 8388608)); }, -1},
        {"offset 0", [&](BodyBuilder& b) { b.writeMemoryHandle(SharedMemoryHandle(0, name, 8388608)); }, 1},
        {"offset beyond the segment",
         [&](BodyBuilder& b) { b.writeMemoryHandle(SharedMemoryHandle(8388608, name, 8388608)); }, 1},
        {"block past the segment's end",
         [&](BodyBuilder& b) { b.writeMemoryHandle(SharedMemoryHandle(8388600, name, 8388608)); }, 9},
        {"upper-case name",
         [&](BodyBuilder& b) { b.writeMemoryHandle(SharedMemoryHandle(64, std::string(28, 'C'), 8388608)); }, 1},
        {"short name", [&](BodyBuilder& b) { b.writeMemoryHandle(SharedMemoryHandle(64, "abc", 8388608)); }, 1},
        {"path in the name",
         [&](BodyBuilder& b) { b.writeMemoryHandle(SharedMemoryHandle(64, "../" + name.substr(3), 8388608)); }, 1},
        {"inline bytes past the end", [](BodyBuilder& b) { b.write("ab", 2); }, 3},
    };
    for (const Case& c : cases)
    {
        BodyBuilder body;
        body.writeInt32(Atom::OutputData);
        body.writeString("s");
        body.writeUInt64(1);
        body.writeCaps(nullptr);
        body.writeString("");
        body.writeBufferFields(nullptr);
        // The marker depends on the description: rfind with position 0 tests whether the text
        // starts with "inline". Rewording a description can therefore change the bytes that are
        // sent.
        body.writeUInt8(std::string(c.what).rfind("inline", 0) == 0 ? 'I' : 'S');
        // The size comes before the tail. The inline case announces 3 bytes and then supplies 2.
        body.writeInt32(c.size);
        c.tail(body);
        EXPECT_THROW(Frames::parse(body.out), Poco::DataFormatException) << c.what;
    }

    // A string length of 0xFFFFFFFF: length + 1 must not wrap to 0.
    BodyBuilder huge;
    huge.writeInt32(Atom::EndOfStream);
    // Writes the eight-byte string length by hand. If length + 1 wrapped to 0, the single byte
    // that follows would seem to be enough.
    huge.writeInt64(0xffffffffLL);
    huge.write("", 1);
    EXPECT_THROW(Frames::parse(huge.out), Poco::DataFormatException);
}

TEST_F(FramesTest, FrameLengthsOutsideTheLimitsAreProtocolErrors)
{
    // The length counts its own four bytes, so 0 and 3 are impossible, 4 means an empty body, and
    // 16 is one less than the smallest frame. MaximumBodySize + 4 announces a body of exactly
    // MaximumBodySize, which is already refused.
    for (std::uint32_t length : {0u, 3u, 4u, 16u, std::uint32_t(Frames::MaximumBodySize + 4), 0xffffffffu})
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_TRUE(Frames::writeFully(fds[1], &length, 4));
        // Only the length was sent, so readBody must judge it before waiting for a body. Closing
        // the write end means that a further read meets the end of input instead of blocking.
        close(fds[1]);
        std::vector<char> body;
        EXPECT_THROW(Frames::readBody(fds[0], body), Poco::DataFormatException) << length;
        close(fds[0]);
    }
    // A frame cut short is the end of input.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<char> frame = Frames::make(*AtomPtr(new EndOfStreamAtom("ab")));
    // Sends 18 of the 19 bytes. So few fit in the pipe's buffer, so the write can finish before
    // anyone reads.
    ASSERT_TRUE(Frames::writeFully(fds[1], frame.data(), frame.size() - 1));
    close(fds[1]);
    std::vector<char> body;
    // A bad length throws, but a frame that stops early returns false, so a caller can tell a
    // protocol error from a closed connection.
    EXPECT_FALSE(Frames::readBody(fds[0], body));
    close(fds[0]);
}
