/*
 * Checks the fdkaac GStreamer encoder, chiefly by encoding a 440 Hz tone and examining the MP4
 * file that comes out. Pipelines run either inside the test process or through the launcher as a
 * command, and ffprobe and ffmpeg then read the file back. ConfigReader decodes the
 * AudioSpecificConfig to tell which AAC variant was signalled, and toneFrequency tells whether the
 * audio kept its pitch. The tests for recommended formats and for a change of sample rate need no
 * file and work on the element directly.
 */
#include "Server/Transcoding/Plugins/Encoders/FDKAACEncoder.h"
#include "tests/Server/Transcoding/Plugins/PipelineRun.h"
#include "tests/support/CommandOutput.h"

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <vector>

using Ombrik::TestSupport::commandOutput;
using Ombrik::TestSupport::PipelineResult;
using Ombrik::TestSupport::runPipeline;
using Ombrik::TestSupport::TemporaryMediaFolder;

namespace {

constexpr int kRate = 44100;
constexpr int kSamplesPerBuffer = 1024;
constexpr int kBuffers = 130; // about 3 s, not a whole number of frames of either frame length

// The object type an AudioSpecificConfig signals, explicit backward-compatible SBR and PS
// extensions included (ISO/IEC 14496-3, 1.6.2.1 and 1.6.6).
class ConfigReader {
public:
    explicit ConfigReader(const std::vector<uint8_t>& bytes) : _bytes(bytes) { }

    // Starts again at the first bit, so the public methods can be called in either order. Object
    // type and frequency vary in length, so they have to be parsed to find the four channel bits
    // behind them.
    int channelConfiguration()
    {
        _position = 0;
        objectType();
        frequency();
        return bits(4);
    }

    // Gives 2 for LC, 5 for SBR and 29 for SBR with PS, whether the extension is named up front or
    // appended after an LC config.
    int signalledObjectType()
    {
        _position = 0;
        int type = objectType();
        frequency();
        bits(4); // channel configuration
        // Here the extension is named up front, so the first type read is already the answer.
        if (type == 5 || type == 29) {
            frequency();
            objectType();
            return type;
        }
        if (type != 2)
            return type;
        bits(3); // frameLengthFlag, dependsOnCoreCoder (0 for our encoder), extensionFlag
        int result = type;
        // Take 11 90 56 E5 00. The first two bytes give type 2, frequency index 3, two channels
        // and three zero flags. 56 E5 is the 11-bit marker 0x2B7 followed by type 5, and the next
        // bit is 0, so SBR is absent and the result stays 2.
        if (left() >= 16 && bits(11) == 0x2B7 && objectType() == 5 && bits(1)) {
            result = 5;
            frequency();
            // PS is looked for only once SBR is present. Its marker and presence flag together
            // take 12 bits.
            if (left() >= 12 && bits(11) == 0x548 && bits(1))
                result = 29;
        }
        return result;
    }

private:
    int objectType()
    {
        int type = bits(5);
        // 31 is an escape value: the type is then 32 plus the next six bits.
        return type == 31 ? 32 + bits(6) : type;
    }
    void frequency()
    {
        // Index 15 means that the rate itself follows as a 24-bit number.
        if (bits(4) == 15)
            bits(24);
    }
    // Can become negative, because bits() also advances beyond the end. The signed result makes
    // the length checks fail in that case, where an unsigned one would wrap to a huge value.
    int left() const { return static_cast<int>(_bytes.size() * 8) - static_cast<int>(_position); }
    // Reads the highest bit first. Past the last byte it yields zeros and still advances, so a
    // config that stops early reads as having no extension.
    int bits(int count)
    {
        int value = 0;
        for (int i = 0; i < count; ++i, ++_position) {
            const size_t byte = _position / 8;
            const int bit = byte < _bytes.size() ? (_bytes[byte] >> (7 - _position % 8)) & 1 : 0;
            value = (value << 1) | bit;
        }
        return value;
    }

    std::vector<uint8_t> _bytes;
    size_t _position = 0;
};

std::vector<uint8_t> hexBytes(const std::string& text)
{
    std::vector<uint8_t> bytes;
    // Comparing i + 1 instead of subtracting from the size keeps empty text from wrapping around,
    // and drops an odd last digit.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The stream's extradata as ffprobe reads it from the MP4 file.
std::vector<uint8_t> extradataOf(const std::string& file)
{
    std::istringstream lines(commandOutput("ffprobe -v error -select_streams a:0 -show_streams -show_data '" + file + "'"));
    std::string line, hex;
    bool inside = false;
    while (std::getline(lines, line)) {
        if (line.rfind("extradata=", 0) == 0) {
            inside = true;
            continue;
        }
        if (!inside)
            continue;
        // The first line without a colon after its eight-digit offset ends the dump. The length
        // check also keeps the substr at position 10 from throwing.
        if (line.size() < 10 || line[8] != ':')
            break;
        // "00000000: 1190 56e5 0000  ....": hex groups end at the double blank before the text.
        const std::string groups = line.substr(10, line.find("  ", 10) - 10);
        for (char c : groups)
            if (c != ' ')
                hex += c;
    }
    return hexBytes(hex);
}

// Prints bare values without keys and strips the line ends, so the result can be compared or
// converted to a number directly. Counting packets makes ffprobe read the stream through, which
// nb_read_packets needs.
std::string probe(const std::string& file, const std::string& entries)
{
    std::string out = commandOutput("ffprobe -v error -select_streams a:0 -count_packets -show_entries " + entries
        + " -of default=nw=1:nk=1 '" + file + "'");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Frequency of a decoded tone, from the zero crossings of its middle part.
double toneFrequency(const std::string& file)
{
    const std::string raw = commandOutput("ffmpeg -v fatal -i '" + file + "' -f s16le -ac 1 -ar 44100 -");
    std::vector<int16_t> samples(raw.size() / 2);
    memcpy(samples.data(), raw.data(), samples.size() * 2);
    // Leaves out 8820 samples, or 0.2 s, at each end, where coder delay and padding would disturb
    // the count. A recording too short for that sets the end to 0, and the result is 0.
    const size_t from = kRate / 5, to = samples.size() > 2 * from ? samples.size() - from : 0;
    int crossings = 0;
    for (size_t i = from + 1; i < to; ++i)
        if ((samples[i - 1] < 0) != (samples[i] < 0))
            ++crossings;
    // A sine crosses zero twice per period, so 880 crossings in one second make 440 Hz.
    return to > from ? crossings / 2.0 / (static_cast<double>(to - from) / kRate) : 0;
}

class FDKAACEncoderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        gst_init(nullptr, nullptr);
        // The setup runs again for each suite built on this fixture, so registering more than once
        // in a process has to succeed.
        ASSERT_TRUE(gst_plugin_fdkaac_register());
    }

    void SetUp() override { ASSERT_TRUE(folder.valid()); }

    // Encodes the test tone into an MP4 file; codecData receives the encoder's caps field.
    PipelineResult encode(const std::string& file, const std::string& encoderProperties, int channels = 2,
        std::vector<uint8_t>* codecData = nullptr, const std::string& sink = "")
    {
        // The encoder is named enc so that the callback below can find it. A sink given by the
        // caller replaces both the muxer and the file, and file is then unused.
        const std::string description = "audiotestsrc num-buffers=" + std::to_string(kBuffers)
            + " samplesperbuffer=" + std::to_string(kSamplesPerBuffer) + " ! audioconvert ! audio/x-raw,format=S16LE,rate="
            + std::to_string(kRate) + ",channels=" + std::to_string(channels) + " ! fdkaac name=enc " + encoderProperties
            + (sink.empty() ? " ! mp4mux ! filesink location=" + file : " ! " + sink);
        return runPipeline(description, [codecData](GstElement* pipeline) {
            if (!codecData)
                return;
            GstElement* enc = gst_bin_get_by_name(GST_BIN(pipeline), "enc");
            GstPad* src = gst_element_get_static_pad(enc, "src");
            // codecData is left as it was when the pad has no caps or the caps hold no codec_data
            // buffer.
            if (GstCaps* caps = gst_pad_get_current_caps(src)) {
                const GValue* value = gst_structure_get_value(gst_caps_get_structure(caps, 0), "codec_data");
                if (value && GST_VALUE_HOLDS_BUFFER(value)) {
                    GstMapInfo map;
                    GstBuffer* buffer = gst_value_get_buffer(value);
                    gst_buffer_map(buffer, &map, GST_MAP_READ);
                    // The bytes are copied out because the mapped memory belongs to a buffer that
                    // the caps own.
                    codecData->assign(map.data, map.data + map.size);
                    gst_buffer_unmap(buffer, &map);
                }
                gst_caps_unref(caps);
            }
            gst_object_unref(src);
            gst_object_unref(enc);
        });
    }

    TemporaryMediaFolder folder;
};

// One row per bit rate. An SBR access unit yields 2048 output samples because its 1024 core
// samples run at half the rate.
struct BitrateCase {
    int bitrate;
    int objectType;
    const char* profile; // as ffprobe names it
    int frameSamples;    // output samples per access unit
};

// GoogleTest calls this to print the parameter; without it, the raw bytes of the struct would
// appear in messages.
void PrintTo(const BitrateCase& c, std::ostream* os) { *os << c.bitrate; }

class FDKAACBitrate : public FDKAACEncoderTest, public ::testing::WithParamInterface<BitrateCase> { };

TEST_P(FDKAACBitrate, ObjectTypeFollowsBitrateAndTheFileIsComplete)
{
    const BitrateCase& c = GetParam();
    const std::string file = folder.file("tone.mp4");
    const std::string errors = folder.file("errors.txt");
    // The server's own registration, through the launcher.
    const std::string command = std::string(OMBRIK_LAUNCH) + " audiotestsrc num-buffers=" + std::to_string(kBuffers)
        + " samplesperbuffer=" + std::to_string(kSamplesPerBuffer)
        + " ! audioconvert ! audio/x-raw,format=S16LE,rate=44100,channels=2 ! fdkaac bitrate=" + std::to_string(c.bitrate)
        + " ! mp4mux ! filesink location=" + file + " >/dev/null 2>" + errors;
    ASSERT_EQ(0, std::system(command.c_str())) << commandOutput("cat " + errors);

    // mp4mux stores the encoder's codec_data as the stream's AudioSpecificConfig.
    const std::vector<uint8_t> config = extradataOf(file);
    ASSERT_FALSE(config.empty());
    EXPECT_EQ(c.objectType, ConfigReader(config).signalledObjectType());
    EXPECT_EQ(c.profile, probe(file, "stream=profile"));
    EXPECT_EQ("44100", probe(file, "stream=sample_rate"));

    // The drain at end of stream keeps every frame the library still held.
    const double input = static_cast<double>(kBuffers) * kSamplesPerBuffer / kRate;
    // One access unit is the allowed error: 2048 samples are about 46 ms and 1024 about 23 ms,
    // against an input of 133120 samples or about 3.02 s.
    const double frame = static_cast<double>(c.frameSamples) / kRate;
    const double duration = std::stod(probe(file, "stream=duration"));
    EXPECT_NEAR(input, duration, frame) << "stream duration " << duration << " s";
    // The library answers every input frame with an output frame, so the frames it still holds
    // at the end (its coding delay) come out only through the drain.
    const int packets = std::stoi(probe(file, "stream=nb_read_packets"));
    // 133120 samples fill 65 units of 2048 or 130 of 1024, so the file needs at least 66 or 131
    // packets to pass.
    EXPECT_GT(packets, static_cast<int>(std::ceil(kBuffers * kSamplesPerBuffer / static_cast<double>(c.frameSamples))));

    EXPECT_NEAR(440.0, toneFrequency(file), 4.0);
}

// The variant changes at 40000 and at 96000, and each step is tested with the value just below it
// as well. The last argument puts the bit rate in the test name.
INSTANTIATE_TEST_SUITE_P(Bitrates, FDKAACBitrate,
    ::testing::Values(BitrateCase{32000, 29, "HE-AACv2", 2048}, BitrateCase{39999, 29, "HE-AACv2", 2048},
        BitrateCase{40000, 5, "HE-AAC", 2048}, BitrateCase{64000, 5, "HE-AAC", 2048},
        BitrateCase{95999, 5, "HE-AAC", 2048}, BitrateCase{96000, 2, "LC", 1024}, BitrateCase{128000, 2, "LC", 1024}),
    [](const auto& info) { return std::to_string(info.param.bitrate); });

TEST_F(FDKAACEncoderTest, NegotiationFailsWithTheSettingsErrorWhenTheLibraryCannotBeConfigured)
{
    struct {
        const char* properties;
        int channels;
    } cases[] = {
        {"", 2},              // no bit rate: the declared default of 128000 is not applied
        {"bitrate=32000", 1}, // HE-AAC v2 needs two channels
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.properties) + " channels=" + std::to_string(c.channels));
        const PipelineResult result = encode("", c.properties, c.channels, nullptr, "fakesink");
        // Checked first, so that a mistake in the pipeline text is not taken for the expected
        // negotiation failure.
        ASSERT_TRUE(result.parsed);
        EXPECT_FALSE(result.eos);
        EXPECT_EQ(GST_LIBRARY_ERROR, result.errorDomain) << result.errorText;
        EXPECT_EQ(GST_LIBRARY_ERROR_SETTINGS, result.errorCode) << result.errorText;
    }
}

TEST_F(FDKAACEncoderTest, MonoEncodesAtHEAACRates)
{
    const std::string file = folder.file("mono.mp4");
    std::vector<uint8_t> codecData;
    // 48000 lies in the HE-AAC range, which needs no second channel, unlike the v2 profile that
    // fails for mono above.
    const PipelineResult result = encode(file, "bitrate=48000", 1, &codecData);
    ASSERT_TRUE(result.eos) << result.errorText;
    EXPECT_EQ(codecData, extradataOf(file)) << "codec_data is the AudioSpecificConfig the muxer stores";
    EXPECT_EQ(5, ConfigReader(codecData).signalledObjectType());
    EXPECT_EQ("HE-AAC", probe(file, "stream=profile"));
    EXPECT_EQ(1, ConfigReader(codecData).channelConfiguration());
    EXPECT_NEAR(440.0, toneFrequency(file), 4.0);
}

// The elements of a live playback's AAC branch, in their order.
const char* const kAudioBranch = "bufferskip keep-original-segment=true ! audiotimestampcorrector ! audiorate"
                                 " ! bufferskip duration=50000000 ! audioconvert dithering=0 ! audioresample"
                                 " ! audio/x-raw,rate=44100 ! fdkaac bitrate=128000 ! aacparse ! aactransform";

// avdec_mp3 and avdec_mp2float give planar samples. Planar buffers that reached the encoder
// were cut into frames with their audio meta still describing the whole buffer ("GstAudioMeta
// properties would cause out-of-bounds memory access", then "failed to copy meta"), and two
// planes were read as one interleaved stream. Its caps ask for interleaved samples, so the
// converter in front interleaves them.
TEST_F(FDKAACEncoderTest, PlanarDecoderOutputIsInterleavedBeforeTheEncoder)
{
    // The files cover both codecs with one and two channels, in four different containers or raw
    // streams.
    struct {
        const char* name;
        const char* codec;
        int channels;
    } cases[] = {{"mono.mp3", "libmp3lame", 1}, {"stereo.mka", "libmp3lame", 2}, {"mono.mp2", "mp2", 1},
        {"stereo.ts", "mp2", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = folder.file(c.name);
        const std::string make = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -c:a "
            + std::string(c.codec) + " -ac " + std::to_string(c.channels) + " '" + source + "'";
        ASSERT_EQ(0, std::system(make.c_str())) << make;
        const std::string file = folder.file(std::string(c.name) + ".mp4");
        const std::string log = folder.file("launch.log");
        // fatal-criticals makes a GLib critical abort the launcher, which then shows as a nonzero
        // exit status. The debug setting sends error messages to the log that is searched below.
        const std::string command = "G_DEBUG=fatal-criticals GST_DEBUG='*:1' " + std::string(OMBRIK_LAUNCH)
            + " filesrc location='" + source + "' ! decodebin ! " + kAudioBranch + " ! mp4mux ! filesink location='" + file
            + "' >'" + log + "' 2>&1";
        EXPECT_EQ(0, std::system(command.c_str())) << commandOutput("cat '" + log + "'");
        EXPECT_EQ(std::string::npos, commandOutput("cat '" + log + "'").find("failed to copy meta"));
        // Two planes read as one interleaved stream would give each channel every second sample,
        // so the tone would come out near 880 Hz.
        EXPECT_NEAR(440.0, toneFrequency(file), 4.0);
    }
}

TEST_F(FDKAACEncoderTest, RecommendedFormatFollowsTheBitrate)
{
    GstElement* enc = gst_element_factory_make("fdkaac", nullptr);
    ASSERT_NE(nullptr, enc);
    // None of these start values is an expected one, so a property that is not written makes the
    // test fail.
    gint bitrate = -2, channels = 0, rate = 0;
    g_object_get(enc, "bitrate", &bitrate, "recommended-channels", &channels, "recommended-samplerate", &rate, nullptr);
    EXPECT_EQ(0, bitrate) << "the bit rate stays unset until it is given";
    EXPECT_EQ(-1, channels);
    EXPECT_EQ(-1, rate);

    const std::pair<int, int> table[] = {{8000, 24000}, {11999, 24000}, {12000, 32000}, {17999, 32000},
        {18000, 44100}, {111999, 44100}, {112000, -1}, {320000, -1}};
    // One element goes through the whole table, which shows that the recommendation follows each
    // new bit rate without any audio being pushed.
    for (const auto& [value, expected] : table) {
        g_object_set(enc, "bitrate", value, nullptr);
        g_object_get(enc, "recommended-channels", &channels, "recommended-samplerate", &rate, nullptr);
        EXPECT_EQ(expected, rate) << "bitrate " << value;
        EXPECT_EQ(-1, channels) << "bitrate " << value;
    }
    gst_object_unref(enc);
}

} // namespace

namespace {

// A format change reopens the library for the new rate, and the caps follow.
TEST(FDKAACFormatChange, NewRateReopensTheEncoder)
{
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(gst_plugin_fdkaac_register());
    GstHarness* h = gst_harness_new("fdkaac");
    g_object_set(h->element, "bitrate", 128000, nullptr);
    // Sets the caps, feeds audio and returns the resulting codec_data. Every call uses the same
    // harness and element, so the second one is a format change on a running encoder.
    auto configFor = [h](int rate) {
        const std::string caps = "audio/x-raw,format=S16LE,layout=interleaved,channels=2,channel-mask=(bitmask)0x3,rate="
            + std::to_string(rate);
        gst_harness_set_src_caps_str(h, caps.c_str());
        for (int i = 0; i < 4; ++i) {
            // Each frame is two 16-bit samples, hence 4 bytes. The push takes ownership, so a new
            // buffer is needed every time.
            GstBuffer* pcm = gst_buffer_new_allocate(nullptr, 1024 * 4, nullptr);
            gst_buffer_memset(pcm, 0, 0, 1024 * 4);
            EXPECT_EQ(GST_FLOW_OK, gst_harness_push(h, pcm));
        }
        // Empties the output queue, so that no packet of this rate is left when the next one is
        // set.
        while (GstBuffer* out = gst_harness_try_pull(h))
            gst_buffer_unref(out);
        GstCaps* out = gst_pad_get_current_caps(h->sinkpad);
        std::vector<uint8_t> config;
        // Stays 0 when no caps arrived, which fails the comparison with the requested rate below.
        int outRate = 0;
        if (out) {
            const GstStructure* s = gst_caps_get_structure(out, 0);
            gst_structure_get_int(s, "rate", &outRate);
            GstMapInfo map;
            GstBuffer* data = gst_value_get_buffer(gst_structure_get_value(s, "codec_data"));
            gst_buffer_map(data, &map, GST_MAP_READ);
            config.assign(map.data, map.data + map.size);
            gst_buffer_unmap(data, &map);
            gst_caps_unref(out);
        }
        EXPECT_EQ(rate, outRate);
        return config;
    };
    const auto at44 = configFor(44100);
    // 12 10 is 00010 0100 0010 000 in bits: type 2, frequency index 4 for 44100 Hz, two channels.
    // Only two bytes are compared, so extension data after them does not matter.
    EXPECT_EQ((std::vector<uint8_t>{0x12, 0x10}), std::vector<uint8_t>(at44.begin(), at44.begin() + 2));
    const auto at48 = configFor(48000);
    // The frequency index is now 3, for 48000 Hz, which turns the bytes into 11 90.
    EXPECT_EQ((std::vector<uint8_t>{0x11, 0x90}), std::vector<uint8_t>(at48.begin(), at48.begin() + 2));
    // Setting the same rate once more must leave the whole config as it was, including anything
    // after the first two bytes.
    EXPECT_EQ(at48, configFor(48000));
    gst_harness_teardown(h);
}

} // namespace
