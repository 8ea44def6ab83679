// h264postprocessor on x264 streams made by ffmpeg, run through ombrik-launch; what it writes
// is checked with ffmpeg and ffprobe. Passthrough must leave every decoded picture as it was.

#include "Server/Transcoding/Plugins/Other/H264Postprocessor.h"
#include "tests/Server/Transcoding/Plugins/Other/H264TestStream.h"
#include "tests/support/CommandOutput.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace Ombrik::Tests::H264;
using Ombrik::TestSupport::commandOutput;

namespace {

// The counts the tests expect come from here: 4 seconds at 25 frames a second make 100 pictures,
// and a keyframe interval of 50 makes two IDR pictures. B-frames make decoding order differ from
// presentation order. makeInput() appends the x264 options and the output name.
const char* const encode = "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=4 -c:v libx264 -bf 3 -g 50";

bool haveTools()
{
    return std::system("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null") == 0;
}

// Each test works in its own temporary folder: makeInput() encodes a stream there, launch() sends
// it through the element, and pictureHashes() or firstSpsFields() reduce input and output to lists
// that can be compared.
class H264PostprocessorPipeline : public testing::Test
{
protected:
    void SetUp() override
    {
        // A skip here leaves folder empty and keeps the test body from running, but TearDown() is
        // still called.
        if (!haveTools())
            GTEST_SKIP() << "ffmpeg and ffprobe are needed (scripts/install-dependencies.sh installs them)";
        // mkdtemp replaces the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/h264postprocessor-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }

    void TearDown() override
    {
        if (!folder.empty())
            std::system(("rm -rf '" + folder + "'").c_str());
    }

    std::string path(const std::string& name) const { return folder + "/" + name; }

    // A 4-second x264 stream in MP4 with B-frames, with extra x264 options.
    std::string makeInput(const std::string& name, const std::string& options)
    {
        const std::string file = path(name);
        // The options follow the x264 list without a separator. A value starting with ":"
        // therefore continues that list, while one starting with a space, such as " -pix_fmt
        // yuv444p", begins a new ffmpeg argument.
        const std::string command = std::string(encode) + " -x264-params threads=1" + options + " '" + file + "'";
        // ASSERT macros need a function that returns void, so a failed encode is recorded here and
        // the test runs on with a file that may be missing.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return file;
    }

    std::string makeInput() { return makeInput("in.mp4", ""); }

    // Runs a pipeline in ombrik-launch; the text is what it printed on failure.
    ::testing::AssertionResult launch(const std::string& pipeline)
    {
        const std::string errors = path("launch-errors.txt");
        // The pipeline text reaches the shell unquoted: caps or paths with spaces, semicolons or
        // parentheses would be split or misread. The error file is overwritten by each launch, so
        // the text read back below belongs to this run.
        const int status = std::system((std::string(OMBRIK_LAUNCH) + " " + pipeline + " 2>'" + errors + "' >/dev/null").c_str());
        if (status == 0)
            return ::testing::AssertionSuccess();
        std::ifstream stream(errors);
        return ::testing::AssertionFailure() << pipeline << ": "
                                             << std::string(std::istreambuf_iterator<char>(stream), {});
    }

    // The hash column of ffmpeg's framemd5 output: one line per decoded picture.
    static std::vector<std::string> pictureHashes(const std::string& file)
    {
        // Input and output are compared as decoded pictures because their containers, start codes
        // and parameter sets differ. If ffmpeg fails, the list is short or empty.
        std::istringstream lines(commandOutput("ffmpeg -v error -i '" + file + "' -f framemd5 - 2>/dev/null"));
        std::vector<std::string> hashes;
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] == '#')
                continue;
            // The hash is the last column, after stream, timestamps, duration and size. Dropping
            // those lets an MP4 match a raw stream whose timestamps differ. The space after the
            // comma stays in the string, on both sides of a comparison alike.
            hashes.push_back(line.substr(line.rfind(',') + 1));
        }
        return hashes;
    }

    // Name and value of every field of the first SPS that ffmpeg's trace_headers prints.
    static std::vector<std::pair<std::string, std::string>> firstSpsFields(const std::string& file)
    {
        // trace_headers writes to the log, hence the merge of stderr into stdout. Copying the
        // stream instead of decoding it shows the headers as they are stored.
        std::istringstream lines(commandOutput("ffmpeg -hide_banner -i '" + file +
                                               "' -c copy -bsf:v trace_headers -frames:v 1 -f null - 2>&1"));
        std::vector<std::pair<std::string, std::string>> fields;
        bool inSps = false;
        for (std::string line; std::getline(lines, line);) {
            const auto bracket = line.find("] ");
            if (line.rfind("[trace_headers", 0) != 0 || bracket == std::string::npos)
                continue;
            std::istringstream words(line.substr(bracket + 2));
            std::string first;
            words >> first;
            // Field lines start with a bit position, headings with a word. The first heading after
            // the SPS ends the search, so later parameter sets are not mixed in.
            if (first.empty() || !std::isdigit(static_cast<unsigned char>(first[0]))) {
                if (inSps)
                    break;
                inSps = line.find("Sequence Parameter Set") != std::string::npos;
                continue;
            }
            if (!inSps)
                continue;
            // The rest of a line such as "0 forbidden_zero_bit 0 = 0" is name, bits, equals sign
            // and value. The bit position is left out of the result, because inserted aspect
            // fields shift everything behind them.
            std::string name, bits, equals, value;
            words >> name >> bits >> equals >> value;
            fields.emplace_back(name, value);
        }
        return fields;
    }

    std::string folder;
};

std::vector<std::uint8_t> readFile(const std::string& file)
{
    // A file that cannot be opened gives an empty vector, so callers check the size before they
    // index into it.
    std::ifstream stream(file, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(stream), {});
}

TEST_F(H264PostprocessorPipeline, ByteStreamHasDelimitersAndParameterSetsAndTheSamePictures)
{
    const std::string input = makeInput();
    const std::string output = path("out.h264");
    ASSERT_TRUE(launch("filesrc location=" + input + " ! qtdemux ! h264postprocessor force=true ! "
                       "video/x-h264,stream-format=byte-stream ! filesink location=" + output));

    const Bytes stream = readFile(output);
    ASSERT_GE(stream.size(), 6u);
    // The byte after the start code, 0x09, is NAL type 9, a delimiter. 0xf0 is the picture type 7
    // in three bits (no limit on slice types), then the stop bit and four zero bits.
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 6), (Bytes{0, 0, 0, 1, 0x09, 0xf0}));
    // Every delimiter has a 4-byte start code; an IDR slice has an SPS and a PPS before it in
    // its access unit.
    int units = 0;
    int idrSlices = 0;
    bool sps = false;
    bool pps = false;
    size_t position = 0;
    for (const Bytes& nal : splitAnnexB(stream)) {
        // The offset of each NAL is found again by searching from the end of the previous one.
        // Starting from the beginning would match an earlier NAL with the same bytes, as
        // delimiters repeat.
        position = size_t(std::search(stream.begin() + std::ptrdiff_t(position), stream.end(), nal.begin(), nal.end()) -
                          stream.begin());
        // The low five bits of the first byte are the NAL type: 5 is an IDR slice, 7 an SPS, 8 a
        // PPS and 9 a delimiter.
        const int type = nal[0] & 0x1f;
        if (type == 9) {
            ++units;
            // Must hold before the next check, which steps back four bytes from the delimiter.
            ASSERT_GE(position, 4u);
            EXPECT_EQ(Bytes(stream.begin() + std::ptrdiff_t(position - 4), stream.begin() + std::ptrdiff_t(position)),
                      longCode())
                << "delimiter at " << position;
            // A delimiter opens a new access unit, so parameter sets seen in the previous one no
            // longer count.
            sps = pps = false;
        }
        sps = sps || type == 7;
        pps = pps || type == 8;
        if (type == 5) {
            ++idrSlices;
            EXPECT_TRUE(sps && pps) << "IDR slice at " << position;
        }
        position += nal.size();
    }
    // One delimiter for each of the 4 * 25 pictures, and IDR pictures at 0 and 50.
    EXPECT_EQ(units, 100);
    EXPECT_EQ(idrSlices, 2);

    const auto expected = pictureHashes(input);
    // Fixing the size first keeps two failed decodes, both with empty lists, from comparing equal.
    ASSERT_EQ(expected.size(), 100u);
    EXPECT_EQ(pictureHashes(output), expected);
}

TEST_F(H264PostprocessorPipeline, TransportStreamDecodesWithOrderedTimestamps)
{
    const std::string input = makeInput();
    const std::string output = path("out.ts");
    ASSERT_TRUE(launch("filesrc location=" + input + " ! qtdemux ! h264postprocessor force=true ! mpegtsmux2 ! "
                       "filesink location=" + output));

    // At this log level ffmpeg prints nothing but errors, so empty output means the whole file was
    // decoded without complaint.
    EXPECT_EQ(commandOutput("ffmpeg -v error -i '" + output + "' -f null - 2>&1"), "");
    EXPECT_EQ(pictureHashes(output), pictureHashes(input));

    std::istringstream lines(commandOutput("ffprobe -v error -select_streams v -show_entries packet=pts,dts -of csv=p=0 '" +
                                           output + "'"));
    std::vector<std::pair<long long, long long>> packets;
    for (std::string line; std::getline(lines, line);) {
        long long pts = 0;
        long long dts = 0;
        // A packet without a timestamp prints N/A, does not match and is skipped; the count below
        // then fails.
        if (std::sscanf(line.c_str(), "%lld,%lld", &pts, &dts) == 2)
            packets.emplace_back(pts, dts);
    }
    ASSERT_EQ(packets.size(), 100u);
    // The set sorts the times and drops duplicates. An equal size therefore proves that no PTS
    // occurs twice, and its two ends are the earliest and latest picture.
    std::set<long long> presentation;
    for (size_t i = 0; i < packets.size(); ++i) {
        // Packets are in decoding order: no picture may be shown before it is decoded, and
        // decoding times must rise strictly.
        EXPECT_LE(packets[i].second, packets[i].first) << "packet " << i;
        if (i > 0) {
            EXPECT_LT(packets[i - 1].second, packets[i].second) << "packet " << i;
        }
        presentation.insert(packets[i].first);
    }
    // Presentation times are those of the input: 25 distinct frames a second, 40 ms apart.
    ASSERT_EQ(presentation.size(), packets.size());
    // Transport streams count in 90 kHz ticks, so 40 ms is 3600 ticks, and 100 pictures span 99
    // intervals.
    EXPECT_EQ(*presentation.rbegin() - *presentation.begin(), 99 * 3600);
}

struct SpsVariant
{
    const char* name;
    const char* options;
};

// GoogleTest finds this by argument type and prints the name in place of the raw bytes of the
// struct.
void PrintTo(const SpsVariant& v, std::ostream* os) { *os << v.name; }

class H264PostprocessorSpsRewrite : public H264PostprocessorPipeline, public testing::WithParamInterface<SpsVariant>
{
};

TEST_P(H264PostprocessorSpsRewrite, OnlyTheAspectFieldsChange)
{
    const std::string input = makeInput("in.mp4", GetParam().options);
    const std::string output = path("out.h264");
    ASSERT_TRUE(launch("filesrc location=" + input + " ! qtdemux ! capssetter caps=video/x-h264,pixel-aspect-ratio=4/3 ! "
                       "h264postprocessor force=true ! video/x-h264,stream-format=byte-stream ! filesink location=" +
                       output));

    // Fields that may differ after the rewrite. The alignment bits are among them because the
    // number of padding bits depends on the length of the SPS.
    static const std::set<std::string> aspect = {"vui_parameters_present_flag", "aspect_ratio_info_present_flag",
                                                 "aspect_ratio_idc", "sar_width", "sar_height",
                                                 "rbsp_alignment_zero_bit"};
    auto kept = [](std::vector<std::pair<std::string, std::string>> fields) {
        std::erase_if(fields, [](const auto& field) { return aspect.count(field.first) > 0; });
        return fields;
    };
    const auto before = firstSpsFields(input);
    const auto after = firstSpsFields(output);
    // Guards the comparison below against two empty lists, which would be equal if no SPS had been
    // found.
    ASSERT_GT(before.size(), 20u);
    EXPECT_EQ(kept(after), kept(before));
    // 14 is the code H.264 assigns to 4:3, the ratio capssetter puts on the caps.
    const std::pair<std::string, std::string> idc{"aspect_ratio_idc", "14"};
    EXPECT_NE(std::find(after.begin(), after.end(), idc), after.end());
    EXPECT_EQ(pictureHashes(output), pictureHashes(input));
}

// Each variant puts different fields around the aspect ratio that the rewrite has to carry over.
// HRD parameters, for example, come after it inside the VUI.
const SpsVariant spsVariants[] = {
    {"Plain", ""},
    {"ScalingMatrices", ":cqm=jvt"},
    {"HighFourFourFour", " -pix_fmt yuv444p"},
    {"HrdParameters", ":nal-hrd=vbr:vbv-maxrate=1000:vbv-bufsize=2000"},
};

INSTANTIATE_TEST_SUITE_P(Table, H264PostprocessorSpsRewrite, testing::ValuesIn(spsVariants),
                         [](const auto& info) { return std::string(info.param.name); });

// codec_data of the caps that reach a fakesink at the end of an in-process pipeline.
Bytes codecDataAtEnd(const std::string& description)
{
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline) {
        ADD_FAILURE() << description << ": " << (error ? error->message : "");
        g_clear_error(&error);
        return {};
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Returns null if neither message arrives within 60 seconds, so the message is tested before
    // use.
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                     GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    EXPECT_TRUE(message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) << description;
    if (message)
        gst_message_unref(message);
    Bytes record;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    // Read the caps before the pipeline goes to NULL, since a deactivated pad forgets them. A sink
    // that got no caps leaves the record empty.
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
        const GValue* value = gst_structure_get_value(gst_caps_get_structure(caps, 0), "codec_data");
        if (value && GST_VALUE_HOLDS_BUFFER(value)) {
            GstMapInfo map;
            // The buffer is borrowed from the caps, so its bytes are copied before the caps are
            // released.
            GstBuffer* buffer = gst_value_get_buffer(value);
            gst_buffer_map(buffer, &map, GST_MAP_READ);
            record.assign(map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
        }
        gst_caps_unref(caps);
    }
    gst_object_unref(pad);
    gst_object_unref(sink);
    gst_object_unref(bus);
    // An element has to be in the NULL state before its last reference is dropped.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return record;
}

TEST_F(H264PostprocessorPipeline, AvcOutputIsTakenByMp4MuxAndItsRecordMatchesH264Parse)
{
    const std::string input = makeInput();
    const std::string output = path("out.mp4");
    ASSERT_TRUE(launch("filesrc location=" + input + " ! qtdemux ! h264postprocessor force=true ! mp4mux ! filesink location=" +
                       output));
    EXPECT_EQ(commandOutput("ffmpeg -v error -i '" + output + "' -f null - 2>&1"), "");
    EXPECT_EQ(pictureHashes(output), pictureHashes(input));

    gst_init(nullptr, nullptr);
    static std::once_flag once;
    // codecDataAtEnd() runs in this process, unlike launch(), so the element has to be registered
    // here too, and just once even if the test is repeated.
    std::call_once(once, [] { gst_plugin_h264postprocessor_register(); });
    // h264parse builds its record from the parameter sets our byte-stream output carries.
    const std::string head = "filesrc location=" + input + " ! qtdemux ! h264postprocessor force=true ! ";
    const Bytes ours = codecDataAtEnd(head + "video/x-h264,stream-format=avc ! fakesink name=sink");
    const Bytes parsed = codecDataAtEnd(head + "video/x-h264,stream-format=byte-stream ! h264parse ! "
                                               "video/x-h264,stream-format=avc ! fakesink name=sink");
    // Without this, two pipelines that yield no record would pass as equal.
    ASSERT_GT(ours.size(), 8u);
    EXPECT_EQ(hex(ours), hex(parsed));
}

} // namespace
