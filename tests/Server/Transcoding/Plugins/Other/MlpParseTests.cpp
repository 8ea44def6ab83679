/*
 * Checks that mlpparse cuts TrueHD and MLP streams into the same units as ffprobe. Each stream is
 * encoded by ffmpeg into a temporary folder, cut by ffprobe into packets that give the expected
 * sizes, and pushed through a GStreamer harness whose output buffers are compared with them. The
 * packet positions then serve a second run: they let the test rebuild the stream with AC-3 and
 * E-AC-3 frames spliced between units and its beginning cut off. Buffers and caps handed back by
 * the harness belong to the test, which unrefs them.
 */
#include "tests/Server/Transcoding/Plugins/Other/StreamFixerSupport.h"
#include "tests/Server/Transcoding/Plugins/PipelineRun.h"
#include "tests/support/CommandOutput.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace Ombrik::TestSupport;

namespace {

struct Packet {
    gsize position;
    gsize size;
};

// The packets of a file as ffprobe's own parser cuts them.
std::vector<Packet> packetsOf(const std::string& path)
{
    std::vector<Packet> packets;
    // ffprobe prints the fields in its own order, not in the order asked for, so size comes first:
    // "120,480" is a packet of 120 bytes at position 480.
    std::istringstream lines(commandOutput("ffprobe -v error -show_packets -show_entries packet=pos,size -of csv=p=0 '" + path + "'"));
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        // Lines without a comma, such as an empty one, hold no packet and are skipped.
        if (comma != std::string::npos)
            packets.push_back({std::stoul(line.substr(comma + 1)), std::stoul(line.substr(0, comma))});
    }
    return packets;
}

std::vector<gsize> sizesOf(const std::vector<GstBuffer*>& buffers)
{
    std::vector<gsize> sizes;
    for (GstBuffer* buffer : buffers)
        sizes.push_back(gst_buffer_get_size(buffer));
    return sizes;
}

class MlpParseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        registerOtherPlugins();
        ASSERT_TRUE(folder.valid());
    }

    std::string encode(const std::string& codec, int channels)
    {
        // The file name is codec and channel count run together, so encode("ac3", 2) writes
        // "ac32", the name the test later gives to packetsOf().
        const std::string path = folder.file(codec + std::to_string(channels));
        // The option -strict -2 admits encoders that ffmpeg marks as experimental.
        const std::string command = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -ac " +
                                    std::to_string(channels) + " -c:a " + codec + " -strict -2 -f " + codec + " '" + path + "'";
        EXPECT_EQ(0, std::system(command.c_str()));
        return path;
    }

    // The buffers mlpparse makes of data, pushed in blocks of 4096 bytes, and its source caps.
    std::vector<GstBuffer*> parse(const Bytes& data, GstCaps** caps = nullptr)
    {
        GstHarness* harness = gst_harness_new("mlpparse");
        // MLP streams go in under these TrueHD caps too, so the audio/x-mlp expected for them has
        // to come from the data.
        gst_harness_set_src_caps_str(harness, "audio/x-true-hd");
        std::vector<GstBuffer*> out = runHarness(harness, data, 4096);
        // Read before the teardown frees the pad. The caller receives a reference to drop, or null
        // if no caps were set.
        if (caps)
            *caps = gst_pad_get_current_caps(harness->sinkpad);
        gst_harness_teardown(harness);
        return out;
    }

    TemporaryMediaFolder folder;
};

TEST_F(MlpParseTest, UnitsAreThoseOfFfprobeWithAc3FramesBetweenThem)
{
    struct Case {
        const char* codec;
        int channels;
        const char* mediaType;
    };
    const Case cases[] = {{"truehd", 2, "audio/x-true-hd"}, {"truehd", 6, "audio/x-true-hd"}, {"mlp", 2, "audio/x-mlp"},
                          {"mlp", 6, "audio/x-mlp"}};
    const Bytes ac3 = readBytes(encode("ac3", 2));
    const Bytes eac3 = readBytes(encode("eac3", 2));
    const std::vector<Packet> ac3Frames = packetsOf(folder.file("ac32"));
    const std::vector<Packet> eac3Frames = packetsOf(folder.file("eac32"));
    ASSERT_FALSE(ac3Frames.empty());
    ASSERT_FALSE(eac3Frames.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.channels));
        const std::string path = encode(c.codec, c.channels);
        const Bytes stream = readBytes(path);
        const std::vector<Packet> packets = packetsOf(path);
        // More than 100 packets make sure that both splices below, after units 50 and 70, take
        // place.
        ASSERT_GT(packets.size(), 100u);
        std::vector<gsize> expected;
        for (const Packet& packet : packets)
            expected.push_back(packet.size);

        GstCaps* caps = nullptr;
        std::vector<GstBuffer*> out = parse(stream, &caps);
        EXPECT_EQ(sizesOf(out), expected);
        ASSERT_NE(caps, nullptr);
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        int rate = 0, channels = 0;
        gboolean framed = FALSE;
        EXPECT_STREQ(gst_structure_get_name(s), c.mediaType);
        EXPECT_TRUE(gst_structure_get_int(s, "rate", &rate) && gst_structure_get_int(s, "channels", &channels));
        // ffprobe's line has the form "48000,2" with a newline, which the string built from the
        // caps has to match exactly.
        EXPECT_EQ(commandOutput("ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 '" + path + "'"),
                  std::to_string(rate) + "," + std::to_string(channels) + "\n");
        EXPECT_TRUE(gst_structure_get_boolean(s, "framed", &framed) && framed);
        gst_caps_unref(caps);
        for (GstBuffer* buffer : out)
            gst_buffer_unref(buffer);

        // An AC-3 frame after every 50th unit and an E-AC-3 frame after every 70th, joined
        // mid-way: output starts at the next major sync and holds only the units.
        Bytes spliced;
        std::vector<gsize> kept;
        for (size_t i = 0; i < packets.size(); ++i) {
            spliced.insert(spliced.end(), stream.begin() + static_cast<std::ptrdiff_t>(packets[i].position),
                           stream.begin() + static_cast<std::ptrdiff_t>(packets[i].position + packets[i].size));
            // Only the units are recorded here, so a spliced frame that came out as a buffer would
            // break the comparison of sizes.
            kept.push_back(packets[i].size);
            // The index wraps round when there are fewer AC-3 frames than units.
            const Packet& a = ac3Frames[i % ac3Frames.size()];
            const Packet& e = eac3Frames[i % eac3Frames.size()];
            if (i % 50 == 49)
                spliced.insert(spliced.end(), ac3.begin() + static_cast<std::ptrdiff_t>(a.position),
                               ac3.begin() + static_cast<std::ptrdiff_t>(a.position + a.size));
            if (i % 70 == 69)
                spliced.insert(spliced.end(), eac3.begin() + static_cast<std::ptrdiff_t>(e.position),
                               eac3.begin() + static_cast<std::ptrdiff_t>(e.position + e.size));
        }
        // Cut into the first unit: the stream resumes at the next unit with a major sync.
        const Bytes joined(spliced.begin() + 5, spliced.end());
        // The five bytes removed include byte 4 of the first unit, where the sync checked below
        // begins, so output can not start with that unit.
        out = parse(joined);
        ASSERT_FALSE(out.empty());
        const std::vector<gsize> sizes = sizesOf(out);
        ASSERT_LE(sizes.size(), kept.size());
        // Compared from the end, because the number of units lost at the start is not known in
        // advance. The ASSERT_LE above keeps std::equal from running past kept.
        EXPECT_TRUE(std::equal(sizes.rbegin(), sizes.rend(), kept.rbegin())) << sizes.size() << " units";
        // Fewer than 200 units may be lost before output starts: of 2400, at least 2201 must
        // remain.
        EXPECT_GT(sizes.size(), kept.size() - 200);
        const Bytes first = bytesOf(out[0]);
        ASSERT_GE(first.size(), 8u);
        EXPECT_EQ(first[4], 0xF8);
        for (GstBuffer* buffer : out)
            gst_buffer_unref(buffer);
    }
}

} // namespace
