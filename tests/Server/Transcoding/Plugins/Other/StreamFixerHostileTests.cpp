/*
 * Feeds broken input to four stream-fixing elements to show that they survive it. For each element
 * a valid stream is made, by ffmpeg or by hand, and its short beginnings are fed in, followed by
 * random bytes and by a run without start codes. Each input gets a fresh harness and ends with end
 * of stream. The output is thrown away without a check, so a failure shows as a crash, a hang or a
 * sanitizer report.
 */
#include "tests/Server/Transcoding/Plugins/Other/StreamFixerSupport.h"
#include "tests/Server/Transcoding/Plugins/PipelineRun.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace Ombrik::TestSupport;

namespace {

struct Fixer {
    const char* element;
    const char* caps;
    Bytes valid;
};

// Needs ffmpeg on the path. The option -strict -2 is required because its TrueHD encoder is marked
// experimental.
Bytes validTrueHd(TemporaryMediaFolder& folder)
{
    const std::string path = folder.file("valid.thd");
    EXPECT_EQ(0, std::system(("ffmpeg -v error -y -f lavfi -i sine=sample_rate=48000 -t 0.2 -c:a truehd -strict -2 -f truehd '" +
                              path + "'").c_str()));
    return readBytes(path);
}

Bytes validVob(TemporaryMediaFolder& folder)
{
    // One private-stream payload: the pointer, then AC-3 bytes.
    const std::string path = folder.file("valid.ac3");
    EXPECT_EQ(0, std::system(("ffmpeg -v error -y -f lavfi -i sine=sample_rate=48000 -t 0.2 -c:a ac3 -f ac3 '" + path + "'").c_str()));
    Bytes bytes = {0x00, 0x01};
    const Bytes ac3 = readBytes(path);
    bytes.insert(bytes.end(), ac3.begin(), ac3.end());
    return bytes;
}

// A VC-1 start: a sequence header of 1920x1080, an entry point and a few frames.
Bytes validVc1()
{
    const Bytes header = {0, 0, 1, 0x0F, 0xCA, 0x86, 0x1D, 0xF0, 0x87, 0xC2, 0x8F, 0xF1, 0x0E, 0xF0, 0xC0, 0x11, 0x40};
    Bytes out = header;
    for (guint8 b : Bytes{0, 0, 1, 0x0E, 0x48, 0xB5, 0x84, 0x23, 0x80})
        out.push_back(b);
    for (int i = 0; i < 6; ++i)
        for (guint8 b : Bytes{0, 0, 1, 0x0D, static_cast<guint8>(i == 0 ? 0xC0 : 0x10), 0xAA, 0x55, 0xAA})
            out.push_back(b);
    return out;
}

// Each input ends with an error or end of stream, without reading past a buffer (the
// sanitizer build) and without holding what it cannot frame.
TEST(StreamFixerHostileTest, CutRandomAndStartCodeFreeInputs)
{
    registerOtherPlugins();
    TemporaryMediaFolder folder;
    ASSERT_TRUE(folder.valid());
    const std::vector<Fixer> fixers = {
        {"mlpparse", "audio/x-true-hd", validTrueHd(folder)},
        {"vc1parse2", "video/x-wmv,wmvversion=3,format=WVC1", validVc1()},
        {"ac3_stream_transform", "audio/x-private1-ac3", validVob(folder)},
        {"mpeg4postprocessor", "video/x-divx,divxversion=5", Bytes(300, 0x42)},
    };
    // The fixed seed gives the same noise in every run, so a failure can be repeated.
    std::mt19937 random(20261227);
    Bytes noise(16 * 1024 * 1024);
    for (guint8& b : noise)
        b = static_cast<guint8>(random());
    const Bytes noStartCode(1024 * 1024, 0xFF);
    for (const Fixer& fixer : fixers) {
        SCOPED_TRACE(fixer.element);
        // Stops pushing at the first flow error but still sends end of stream, so the draining
        // code runs after errors too. Output is released after each push to keep it from piling
        // up.
        auto feed = [&](const Bytes& input, gsize chunk) {
            GstHarness* harness = gst_harness_new(fixer.element);
            gst_harness_set_src_caps_str(harness, fixer.caps);
            for (gsize at = 0; at < input.size(); at += chunk) {
                const gsize size = std::min(chunk, input.size() - at);
                // Each piece gets its own allocation of exactly its size, which lets the sanitizer
                // notice a read past the end.
                if (gst_harness_push(harness, gst_buffer_new_memdup(input.data() + at, size)) == GST_FLOW_ERROR)
                    break;
                while (GstBuffer* buffer = gst_harness_try_pull(harness))
                    gst_buffer_unref(buffer);
            }
            gst_harness_push_event(harness, gst_event_new_eos());
            while (GstBuffer* buffer = gst_harness_try_pull(harness))
                gst_buffer_unref(buffer);
            gst_harness_teardown(harness);
        };
        // Each cut fits in one 4096-byte piece. Length 0 pushes no buffer, only end of stream, and
        // the 74-byte VC-1 stream is tried at all lengths from 0 to 74.
        for (gsize length = 0; length <= std::min<gsize>(256, fixer.valid.size()); ++length)
            feed(Bytes(fixer.valid.begin(), fixer.valid.begin() + static_cast<std::ptrdiff_t>(length)), 4096);
        feed(noise, 65536);
        feed(noStartCode, 4096);
    }
}

} // namespace
