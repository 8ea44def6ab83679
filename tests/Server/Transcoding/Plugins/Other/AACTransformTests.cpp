/*
 * Checks the aactransform element, which turns raw, ADTS and LOAS framed AAC into raw or ADTS, in
 * two ways. The first fixture drives one element in a GstHarness with hand-made frames: start()
 * fixes the caps on both sides, buffers are pushed, and pullAll(), outFormat() and postedError()
 * read the output, its caps and the bus. The second has ffmpeg make one MP4 file and an ADTS copy
 * of it and compares whole streams with these. The frame builders, the caps strings and the
 * codec_data "1210" all describe AAC-LC at 44.1 kHz in stereo, so they have to change together.
 */
#include "tests/Server/Transcoding/Plugins/Other/OtherPlugins.h"
#include "tests/Server/Transcoding/Plugins/PipelineRun.h"
#include "tests/support/CommandOutput.h"

#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

using Ombrik::TestSupport::commandOutput;
using Ombrik::TestSupport::TemporaryMediaFolder;

namespace {

using Bytes = std::vector<guint8>;

// Copies the buffer's whole content, however many memories it has; the reference stays with the
// caller, who still has to release it.
Bytes bytesOf(GstBuffer* buffer)
{
    Bytes bytes(gst_buffer_get_size(buffer));
    gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
    return bytes;
}

// A file that cannot be opened gives an empty vector, so a comparison of two files needs a size or
// count check beside it.
Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The bytes are copied, so the vector may go away at once, and the new reference is handed on to
// gst_harness_push(). Duration and DTS stay unset; without a pts argument the buffer has no
// timestamp at all.
GstBuffer* bufferOf(const Bytes& bytes, GstClockTime pts = GST_CLOCK_TIME_NONE)
{
    GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
    GST_BUFFER_PTS(buffer) = pts;
    return buffer;
}

// MSB-first bit writer for hand-made LOAS frames.
class BitWriter {
public:
    // Appends the lowest count bits of value, highest first. Unused bits of the last byte stay 0,
    // so a body that ends within a byte is padded with zeros.
    void put(guint32 value, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            if (_bits % 8 == 0)
                _bytes.push_back(0);
            // Bit i lands at the next free place from the top. For example put(0x2B7, 11) and
            // put(12, 13) give 0x56, 0xE0, 0x0C: the three low bits of 0x2B7 open the second byte
            // and the 13-bit number fills the rest.
            _bytes.back() |= static_cast<guint8>(((value >> i) & 1) << (7 - _bits % 8));
            ++_bits;
        }
    }
    const Bytes& bytes() const { return _bytes; }

private:
    Bytes _bytes;
    // Bits written so far; a multiple of 8 means the last byte is full and the next bit needs a
    // new one.
    size_t _bits = 0;
};

// One LOAS frame (AudioSyncStream) carrying payload; with a StreamMuxConfig of AAC-LC 44.1 kHz
// stereo when configured is set, else re-using the last one.
Bytes loasFrame(const Bytes& payload, bool withConfig, int programs = 0)
{
    // The element is built first because the frame header in front of it states its length in
    // bytes.
    BitWriter element;
    element.put(withConfig ? 0 : 1, 1); // useSameStreamMux
    if (withConfig) {
        element.put(0, 1);        // audioMuxVersion
        element.put(1, 1);        // allStreamsSameTimeFraming
        element.put(0, 6);        // numSubFrames
        // The field holds the number of programs minus one, so programs = 1 announces two. The
        // fields after it still describe a single program, which is enough for a frame that is to
        // be refused at this point.
        element.put(programs, 4); // numProgram
        element.put(0, 3);        // numLayer
        // These four fields are the 16 bits 00010 0100 0010 000, that is 0x1210, the same
        // configuration that the raw cases pass as codec_data "1210".
        element.put(2, 5);        // AudioSpecificConfig: AAC-LC,
        element.put(4, 4);        // 44.1 kHz,
        element.put(2, 4);        // stereo,
        element.put(0, 3);        // GASpecificConfig
        element.put(0, 3);        // frameLengthType
        element.put(0xFF, 8);     // latmBufferFullness
        element.put(0, 1);        // otherDataPresent
        element.put(0, 1);        // crcCheckPresent
    }
    // With a configuration 45 bits stand before this length, without one a single bit. The payload
    // therefore starts at bit 53 or bit 9, within a byte in both cases, and the element has to
    // shift it into place instead of copying bytes.
    element.put(static_cast<guint32>(payload.size()), 8); // PayloadLengthInfo (below 255)
    for (guint8 b : payload)
        element.put(b, 8);
    const Bytes& body = element.bytes();
    BitWriter frame;
    // The sync word and the length make 24 bits, so the header ends on a byte boundary and the
    // body can be appended as it is. The length counts the body without these three bytes.
    frame.put(0x2B7, 11);
    frame.put(static_cast<guint32>(body.size()), 13);
    Bytes out = frame.bytes();
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Builds the 7-byte header without CRC in front of the payload. The defaults stand for AAC-LC
// (object type 2, written as 1), 44.1 kHz (index 4) and stereo.
Bytes adtsFrame(const Bytes& payload, guint profile = 1, guint frequencyIndex = 4, guint channels = 2)
{
    // The 13-bit length includes the header and is spread over three bytes: top 2 bits, middle 8,
    // low 3. A payload of 4 gives 11, so the bytes are 0x80, 0x01 and 0x7F.
    const guint length = static_cast<guint>(payload.size()) + 7;
    Bytes out = {0xFF, 0xF1, static_cast<guint8>((profile << 6) | (frequencyIndex << 2) | (channels >> 2)),
        static_cast<guint8>(((channels & 3) << 6) | (length >> 11)), static_cast<guint8>(length >> 3),
        static_cast<guint8>(((length & 7) << 5) | 0x1F), 0xFC};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// An empty codecData leaves the field out of the caps altogether, which is how the case without a
// configuration is made.
std::string rawCaps(const std::string& codecData, int rate = 44100)
{
    return "audio/mpeg,mpegversion=4,stream-format=raw,framed=true,channels=2,rate=" + std::to_string(rate)
        + (codecData.empty() ? "" : ",codec_data=(buffer)" + codecData);
}

// Neither of these two strings has codec_data: with ADTS and LOAS the configuration comes from the
// frames themselves.
const std::string adtsCaps = "audio/mpeg,mpegversion=4,stream-format=adts,framed=true,channels=2,rate=44100";
const std::string loasCaps = "audio/mpeg,mpegversion=4,stream-format=loas,framed=true,channels=2,rate=44100";

// Holds one element with its own bus. Tests with several cases call TearDown() and SetUp() between
// them, so that no configuration, caps or error of one case reaches the next.
class AACTransformTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        registerOtherPlugins();
        h = gst_harness_new("aactransform");
        ASSERT_NE(nullptr, h);
        // The element stands in no pipeline, so it needs a bus of its own for its error messages
        // to be readable.
        bus = gst_bus_new();
        gst_element_set_bus(h->element, bus);
    }
    void TearDown() override
    {
        gst_harness_teardown(h);
        gst_object_unref(bus);
    }

    void start(const std::string& in, const char* downstream)
    {
        // The downstream caps have to be in place before the input caps arrive, since the element
        // chooses its output format by them. A null pointer leaves the peer open to everything.
        if (downstream)
            gst_harness_set_sink_caps_str(h, downstream);
        gst_harness_set_src_caps_str(h, in.c_str());
    }

    // Empties the harness queue without waiting, so an empty result means that nothing has come
    // out so far.
    std::vector<Bytes> pullAll()
    {
        std::vector<Bytes> out;
        while (GstBuffer* b = gst_harness_try_pull(h)) {
            out.push_back(bytesOf(b));
            gst_buffer_unref(b);
        }
        return out;
    }

    // Reads the caps that were really negotiated on the output; an empty string means no caps yet
    // or no stream-format in them.
    std::string outFormat()
    {
        GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
        if (!caps)
            return "";
        const gchar* format = gst_structure_get_string(gst_caps_get_structure(caps, 0), "stream-format");
        std::string result = format ? format : "";
        gst_caps_unref(caps);
        return result;
    }

    // The text of the first error the element posted, with its domain and code.
    bool postedError(GQuark domain, int code, std::string* text = nullptr)
    {
        // Takes the message off the bus and drops messages of other types before it. Only this
        // first error is compared; a later one that would match is not looked for.
        GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        if (!message)
            return false;
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        const bool match = error->domain == domain && error->code == code;
        // Filled even when domain or code differ, so that a failing test can still show the text.
        if (text)
            *text = error->message;
        g_error_free(error);
        gst_message_unref(message);
        return match;
    }

    GstHarness* h = nullptr;
    GstBus* bus = nullptr;
};

// Without a wish from downstream ADTS becomes raw; otherwise the peer's format decides, and equal
// formats on both sides leave the bytes as they are.
TEST_F(AACTransformTest, ModeFollowsTheDownstreamCaps)
{
    const Bytes payload = {0x21, 0x10, 0x05, 0x00};
    struct {
        const char* name;
        std::string in;
        const char* downstream; // nullptr: a peer that accepts anything
        Bytes input;
        const char* format;
        Bytes expected;
    } cases[] = {
        {"adts to an adts peer passes", adtsCaps, "audio/mpeg,stream-format=adts", adtsFrame(payload), "adts", adtsFrame(payload)},
        {"adts falls back to raw", adtsCaps, nullptr, adtsFrame(payload), "raw", payload},
        {"adts to a raw peer is stripped", adtsCaps, "audio/mpeg,stream-format=raw", adtsFrame(payload), "raw", payload},
        {"raw to an adts peer gets headers", rawCaps("1210"), "audio/mpeg,stream-format=adts", payload, "adts", adtsFrame(payload)},
        {"raw to a raw peer passes", rawCaps("1210"), "audio/mpeg,stream-format=raw", payload, "raw", payload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture has already made an element before the first case; it is replaced too, so
        // that all cases start alike.
        TearDown();
        SetUp();
        start(c.in, c.downstream);
        ASSERT_EQ(GST_FLOW_OK, gst_harness_push(h, bufferOf(c.input, 0)));
        const auto out = pullAll();
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ(c.expected, out[0]);
        EXPECT_EQ(c.format, outFormat());
    }
}

TEST_F(AACTransformTest, RawToAdtsHeaderOfLowComplexityStereo)
{
    start(rawCaps("1210"), "audio/mpeg,stream-format=adts");
    // 300 bytes and the header make 307, which is below 2048, so the top length bits are 0 and the
    // fourth byte is just 0x80 for stereo.
    const Bytes payload(300, 0xAB);
    ASSERT_EQ(GST_FLOW_OK, gst_harness_push(h, bufferOf(payload, GST_SECOND)));
    GstBuffer* out = gst_harness_pull(h);
    const Bytes bytes = bytesOf(out);
    ASSERT_EQ(payload.size() + 7, bytes.size());
    EXPECT_EQ((Bytes{0xFF, 0xF1, 0x50, 0x80}), Bytes(bytes.begin(), bytes.begin() + 4));
    EXPECT_EQ(GST_SECOND, GST_BUFFER_PTS(out));
    gst_buffer_unref(out);
    GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
    // ADTS headers carry the configuration, so the output caps must not keep the codec_data of the
    // raw input.
    EXPECT_FALSE(gst_structure_has_field(gst_caps_get_structure(caps, 0), "codec_data"));
    gst_caps_unref(caps);
}

// ADTS has a 2-bit profile, a 4-bit frequency index without escape and a 13-bit frame length.
TEST_F(AACTransformTest, RawToAdtsRefusesWhatAdtsCannotCarry)
{
    struct {
        const char* name;
        std::string codecData;
    } refused[] = {
        {"no codec_data", ""},
        {"escaped object type", "f8c42000"},
        {"escaped frequency", "17800bb800"},
        {"core object type 5 behind explicit SBR", "2b1128"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        start(rawCaps(c.codecData), "audio/mpeg,stream-format=adts");
        // The flow result is left open here; the refusal is judged by the missing output and the
        // posted error.
        gst_harness_push(h, bufferOf(Bytes(10, 1), 0));
        EXPECT_TRUE(pullAll().empty());
        std::string text;
        EXPECT_TRUE(postedError(GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT, &text));
        EXPECT_EQ("Raw AAC cannot be carried in ADTS", text);
    }

    // Explicit hierarchical SBR over AAC-LC: the header names the core, 24 kHz stereo.
    TearDown();
    SetUp();
    start(rawCaps("2b118800", 24000), "audio/mpeg,stream-format=adts");
    gst_harness_push(h, bufferOf(Bytes(10, 1), 0));
    auto out = pullAll();
    ASSERT_EQ(1u, out.size());
    // 0x58 is profile 1 in the top two bits and frequency index 6 (24 kHz) in the next four: 0x40
    // | 0x18.
    EXPECT_EQ((Bytes{0xFF, 0xF1, 0x58, 0x80}), Bytes(out[0].begin(), out[0].begin() + 4));

    // A frame beyond 8191 bytes with its header is dropped, the stream goes on.
    TearDown();
    SetUp();
    start(rawCaps("1210"), "audio/mpeg,stream-format=adts");
    // 8185 + 7 = 8192 no longer fits into 13 bits, while 8184 + 7 = 8191 just does. Both pushes
    // report OK, so only the queue tells that the first frame was dropped.
    EXPECT_EQ(GST_FLOW_OK, gst_harness_push(h, bufferOf(Bytes(8185, 1), 0)));
    EXPECT_EQ(GST_FLOW_OK, gst_harness_push(h, bufferOf(Bytes(8184, 1), 0)));
    out = pullAll();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(8191u, out[0].size());
    // 8191 >> 11 is 3, so both length bits in the fourth byte are set.
    EXPECT_EQ(3, out[0][3] & 3) << "the length's top bits";
}

TEST_F(AACTransformTest, AdtsStrippingSplitsOrRefusesBuffersOfOtherFrameCounts)
{
    start("audio/mpeg,mpegversion=4,stream-format=adts,framed=true,channels=2,rate=48000", "audio/mpeg,stream-format=raw");
    const Bytes a(20, 0xA), b(30, 0xB);
    // Frequency index 3 is 48 kHz, in line with the caps above; the time of the second frame is
    // worked out from that rate.
    Bytes two = adtsFrame(a, 1, 3);
    const Bytes second = adtsFrame(b, 1, 3);
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_EQ(GST_FLOW_OK, gst_harness_push(h, bufferOf(two, GST_SECOND)));
    GstBuffer* first = gst_harness_pull(h);
    GstBuffer* next = gst_harness_pull(h);
    EXPECT_EQ(a, bytesOf(first));
    EXPECT_EQ(b, bytesOf(next));
    EXPECT_EQ(GST_SECOND, GST_BUFFER_PTS(first));
    // The buffer has one timestamp for two frames, so the second is placed one frame of 1024
    // samples later: 21.333333 ms at 48 kHz.
    EXPECT_EQ(GST_SECOND + gst_util_uint64_scale(1024, GST_SECOND, 48000), GST_BUFFER_PTS(next));
    gst_buffer_unref(first);
    gst_buffer_unref(next);

    // A header that claims more bytes than the buffer holds: nothing leaves.
    Bytes cut = adtsFrame(a, 1, 3);
    // The header still claims 27 bytes, but 22 are left. The push is expected to return OK all the
    // same, so a damaged frame does not end the stream.
    cut.resize(cut.size() - 5);
    ASSERT_EQ(GST_FLOW_OK, gst_harness_push(h, bufferOf(cut, 2 * GST_SECOND)));
    EXPECT_TRUE(pullAll().empty());
}

TEST_F(AACTransformTest, LoasNeedsItsConfigurationAndOneProgram)
{
    start(loasCaps, "audio/mpeg,stream-format=adts");
    const Bytes payload = {1, 2, 3, 4, 5};
    // This frame refers to a configuration that has not been sent, so it is swallowed without a
    // flow error.
    ASSERT_EQ(GST_FLOW_OK, gst_harness_push(h, bufferOf(loasFrame(payload, false), 0)));
    EXPECT_TRUE(pullAll().empty()) << "no configuration yet";
    ASSERT_EQ(GST_FLOW_OK, gst_harness_push(h, bufferOf(loasFrame(payload, true), 0)));
    // The same kind of frame now gets through, because the configuration of the frame before it is
    // remembered.
    ASSERT_EQ(GST_FLOW_OK, gst_harness_push(h, bufferOf(loasFrame(payload, false), 0)));
    const auto out = pullAll();
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(adtsFrame(payload), out[0]);
    EXPECT_EQ(adtsFrame(payload), out[1]);

    TearDown();
    SetUp();
    start(loasCaps, "audio/mpeg,stream-format=raw");
    ASSERT_EQ(GST_FLOW_OK, gst_harness_push(h, bufferOf(loasFrame(payload, true), 0)));
    const auto raw = pullAll();
    ASSERT_EQ(1u, raw.size());
    EXPECT_EQ(payload, raw[0]);
    GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
    const GValue* config = gst_structure_get_value(gst_caps_get_structure(caps, 0), "codec_data");
    ASSERT_NE(nullptr, config);
    // The input caps had no codec_data, so these two bytes were taken from the configuration
    // inside the LOAS frame. The buffer belongs to the caps and has to be read before they are
    // released.
    EXPECT_EQ((Bytes{0x12, 0x10}), bytesOf(gst_value_get_buffer(config)));
    gst_caps_unref(caps);

    TearDown();
    SetUp();
    start(loasCaps, "audio/mpeg,stream-format=adts");
    // The push itself returns OK; the refusal shows only as missing output and as an error on the
    // bus.
    ASSERT_EQ(GST_FLOW_OK, gst_harness_push(h, bufferOf(loasFrame(payload, true, 1), 0)));
    EXPECT_TRUE(pullAll().empty());
    std::string text;
    EXPECT_TRUE(postedError(GST_STREAM_ERROR, GST_STREAM_ERROR_NOT_IMPLEMENTED, &text));
    EXPECT_EQ("Multiple LOAS programs are not supported", text);
}

TEST_F(AACTransformTest, ExplicitSbrConfigDoublesALowRate)
{
    struct {
        std::string codecData;
        int rate;
        int expected;
    } cases[] = {{"2b118800aa", 24000, 48000}, {"1310", 24000, 24000}, {"2b118800aa", 32000, 32000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codecData + " at " + std::to_string(c.rate));
        TearDown();
        SetUp();
        start(rawCaps(c.codecData, c.rate), "audio/mpeg,stream-format=raw");
        ASSERT_EQ(GST_FLOW_OK, gst_harness_push(h, bufferOf(Bytes(4, 0), 0)));
        // The payload passes from raw to raw here; the rate in the output caps is what the case is
        // about.
        GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
        ASSERT_NE(nullptr, caps);
        int rate = 0;
        gst_structure_get_int(gst_caps_get_structure(caps, 0), "rate", &rate);
        EXPECT_EQ(c.expected, rate);
        gst_caps_unref(caps);
    }
}

TEST_F(AACTransformTest, BufferWithoutTimestampFollowsThePreviousFrame)
{
    start("audio/mpeg,mpegversion=4,stream-format=raw,framed=true,channels=2,rate=48000,codec_data=(buffer)1190",
        "audio/mpeg,stream-format=raw");
    gst_harness_push(h, bufferOf(Bytes(4, 0), GST_SECOND));
    gst_harness_push(h, bufferOf(Bytes(4, 0)));
    GstBuffer* first = gst_harness_pull(h);
    GstBuffer* second = gst_harness_pull(h);
    EXPECT_EQ(GST_SECOND, GST_BUFFER_PTS(first));
    // 1 s plus 1024 samples at 48 kHz, 21333333.3 ns, rounded down.
    EXPECT_EQ(1021333333u, GST_BUFFER_PTS(second));
    gst_buffer_unref(first);
    gst_buffer_unref(second);
}

// Against ffmpeg's own conversions of one file, through the server's registration.
class AACTransformFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        registerOtherPlugins();
        ASSERT_TRUE(folder.valid());
        mp4 = folder.file("in.mp4");
        adts = folder.file("ref.aac");
        ASSERT_EQ(0, run("ffmpeg -v error -f lavfi -i sine=f=440:r=44100:d=2 -ac 2 -c:a aac -b:a 128k -use_editlist 0 " + mp4));
        // Copied from the MP4 without encoding again, so both files hold the same AAC frames and
        // can be compared byte by byte.
        ASSERT_EQ(0, run("ffmpeg -v error -i " + mp4 + " -c copy -f adts " + adts));
    }

    // Input and output are tied to /dev/null, so a tool can neither wait for the terminal nor
    // clutter the test log; 0 means success.
    static int run(const std::string& command) { return std::system((command + " </dev/null >/dev/null 2>&1").c_str()); }
    // Runs the pipeline in a process of its own, apart from the plugins registered in this one.
    static int launch(const std::string& pipeline) { return run(std::string(OMBRIK_LAUNCH) + " " + pipeline); }

    // Size and checksum of every packet, as ffmpeg reads them.
    static std::vector<std::string> packets(const std::string& file)
    {
        std::istringstream lines(commandOutput("ffmpeg -v error -i " + file + " -c copy -f framemd5 -"));
        std::vector<std::string> out;
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] == '#')
                continue;
            // stream, dts, pts, duration, size, hash: the container's last duration may differ.
            std::istringstream fields(line);
            std::string field, sizeAndHash;
            for (int i = 0; std::getline(fields, field, ','); ++i)
                if (i >= 4)
                    sizeAndHash += field;
            out.push_back(sizeAndHash);
        }
        return out;
    }

    TemporaryMediaFolder folder;
    std::string mp4, adts;
};

TEST_F(AACTransformFiles, RawToAdtsEqualsFfmpegFrameForFrame)
{
    const std::string out = folder.file("out.aac");
    ASSERT_EQ(0, launch("filesrc location=" + mp4 + " ! qtdemux ! aactransform ! audio/mpeg,stream-format=adts ! filesink location=" + out));
    const Bytes produced = readFile(out);
    // Also guards the reading of the first four bytes below, as a missing output file would come
    // back empty.
    ASSERT_GT(produced.size(), 4u);
    EXPECT_EQ((Bytes{0xFF, 0xF1, 0x50, 0x80}), Bytes(produced.begin(), produced.begin() + 4));
    EXPECT_TRUE(produced == readFile(adts));
}

TEST_F(AACTransformFiles, AdtsToRawEqualsTheMp4Samples)
{
    const std::string out = folder.file("back.mp4");
    // aacparse cuts the file into single frames before they reach the element.
    ASSERT_EQ(0, launch("filesrc location=" + adts + " ! aacparse ! audio/mpeg,stream-format=adts ! aactransform ! "
                        "audio/mpeg,stream-format=raw ! mp4mux ! filesink location=" + out));
    const auto expected = packets(mp4);
    // Two seconds at 44.1 kHz are about 86 frames of 1024 samples; the lower bound keeps two empty
    // lists from passing as equal.
    ASSERT_GT(expected.size(), 50u);
    EXPECT_EQ(expected, packets(out));
}

// LOAS frames of ffmpeg's LATM muxer, one per buffer, become the ADTS file ffmpeg writes.
TEST_F(AACTransformFiles, LoasToAdtsEqualsTheAdtsFile)
{
    const std::string latm = folder.file("in.latm");
    ASSERT_EQ(0, run("ffmpeg -v error -i " + mp4 + " -c copy -f latm " + latm));
    const Bytes stream = readFile(latm);
    GstHarness* h = gst_harness_new("aactransform");
    gst_harness_set_sink_caps_str(h, "audio/mpeg,stream-format=adts");
    gst_harness_set_src_caps_str(h, loasCaps.c_str());
    Bytes produced;
    size_t frames = 0;
    for (size_t at = 0; at + 3 <= stream.size(); ++frames) {
        ASSERT_EQ(0x56, stream[at]) << "LOAS sync at " << at;
        // The low 5 bits of the second byte and the whole third byte are the 13-bit body length;
        // the 3 header bytes are added to reach the next frame.
        const size_t length = ((stream[at + 1] & 0x1F) << 8 | stream[at + 2]) + 3;
        // Has to come before the copy below, which would otherwise read past the end when the last
        // frame is cut short.
        ASSERT_LE(at + length, stream.size());
        ASSERT_EQ(GST_FLOW_OK,
            gst_harness_push(h, bufferOf(Bytes(stream.begin() + at, stream.begin() + at + length), frames * 23 * GST_MSECOND)));
        at += length;
        while (GstBuffer* out = gst_harness_try_pull(h)) {
            const Bytes bytes = bytesOf(out);
            produced.insert(produced.end(), bytes.begin(), bytes.end());
            gst_buffer_unref(out);
        }
    }
    gst_harness_teardown(h);
    EXPECT_GT(frames, 50u);
    EXPECT_TRUE(produced == readFile(adts)) << produced.size() << " bytes against " << readFile(adts).size();
}

} // namespace
