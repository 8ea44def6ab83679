/*
 * Runs AudioDecoderImpl against a FakeCore, so that module opening, decoding and filtering follow
 * scripted hooks instead of real codec modules. The usual path is make(), which parses caps,
 * installs the hooks and constructs the decoder, then decodeBuffer() on small buffers, then a look
 * at what the fake objects were asked and received. Hooks must be in place before construction,
 * because the decoder opens its modules there. The tests cover the input format, refusals, header
 * lacing, output skipping, timestamps, buffer sizes, channel order and the extra filter stage.
 */
#include "Server/Transcoding/Plugins/CodecTable.h"
#include "Server/Transcoding/Plugins/VLC/AudioDecoderImpl.h"
#include "Server/Transcoding/Plugins/VLC/AudioUtil.h"
#include "FakeCore.h"
#include "VLCTestSupport.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using VLC::AudioDecoderImpl;
using VLC::EsFormat;
using VLCTests::FakeBlock;
using VLCTests::FakeCore;
using VLCTests::FakeObject;

namespace {

const uint32_t kS16 = fourccLowFirst("s16l");

// Keeps a decoder together with the fake core it runs on, so that a test can drive one and inspect
// the other.
struct Made
{
    // Borrowed: ownership of the core went into the decoder, so this pointer is good only while
    // `decoder` lives.
    FakeCore* core = nullptr;
    std::unique_ptr<AudioDecoderImpl> decoder;
};

// A decoder over a fake core for the caps; `script` sets the core's hooks first.
Made make(const std::string& capsText, const std::function<void(FakeCore&)>& script = {})
{
    auto core = std::make_unique<FakeCore>();
    // The raw pointer is taken before the unique_ptr is moved away, since it is the test's only
    // way back to the fake afterwards.
    FakeCore* raw = core.get();
    // By default the module decodes to 16-bit stereo at 48 kHz.
    raw->openModule = [](FakeObject& object, const std::string& capability, const char*) {
        // Every capability is accepted, but only the decoder gets an output format. A script that
        // replaces this hook must therefore set an output of its own where the test needs one.
        if (capability == "decoder")
        {
            EsFormat output = EsFormat::init(EsFormat::eAudio, kS16);
            output.audioFormat = kS16;
            output.rate = 48000;
            output.channels = 2;
            // The mask has two bits set, matching the two channels. A count that disagrees with
            // its mask takes the mismatch path, which has its own test below.
            output.physicalChannels = 0x6;
            output.bitsPerSample = 16;
            object.setOutput(output);
        }
        return true;
    };
    // The script runs after the default hook is installed, so it can replace it, and before the
    // constructor, which already calls it.
    if (script)
        script(*raw);
    GstCaps* caps = gst_caps_from_string(capsText.c_str());
    Made made{raw, std::make_unique<AudioDecoderImpl>(std::move(core), caps)};
    // The caller's reference ends here, yet acceptsCaps() is used later, so the decoder must not
    // lean on this reference staying alive.
    gst_caps_unref(caps);
    return made;
}

FakeObject* decoderOf(FakeCore& core)
{
    // Looks by kind, since a filter object can be live beside the decoder. The result is null when
    // no decoder object is live.
    for (FakeObject* object : core.live)
    {
        if (object->kind == VLC::Core::eDecoder)
            return object;
    }
    return nullptr;
}

// Decoded output of `bytes` bytes per input block, allocated through the decoder's callback.
std::function<std::vector<VLC::BlockPtr>(FakeObject&, const VLCTests::Received&)> emit(std::vector<std::size_t> perBlock)
{
    // The counter lives inside the closure and so carries over from one input block to the next;
    // `mutable` is what lets it advance.
    return [perBlock, call = std::size_t(0)](FakeObject& object, const VLCTests::Received&) mutable {
        std::vector<VLC::BlockPtr> outputs;
        // Past the end of the list the last entry repeats, so {4096} means 4096 bytes for every
        // block. The list needs at least one entry, because size() - 1 would wrap for an empty
        // one.
        const std::size_t bytes = perBlock[std::min(call++, perBlock.size() - 1)];
        // A zero entry models a module that took the input but has nothing to give yet. The call
        // is still counted.
        if (bytes == 0)
            return outputs;
        // The callback takes samples, not bytes. One 16-bit stereo sample is four bytes, so 4096
        // bytes ask for 1024 samples, and the size rule turns that back into 2 x 1024 x 16 / 8 =
        // 4096.
        VLC::BlockPtr block = object.owner->newAudioBuffer(object, static_cast<unsigned>(bytes / 4));
        for (std::size_t i = 0; i < block->size(); ++i)
            block->data()[i] = static_cast<uint8_t>(call);
        outputs.push_back(std::move(block));
        return outputs;
    };
}

GstBuffer* bufferOf(std::size_t size, GstClockTime pts = GST_CLOCK_TIME_NONE)
{
    // The caller owns the returned buffer and must unref it.
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    // A fixed non-zero fill lets a test recognise these bytes on the module's side.
    gst_buffer_memset(buffer, 0, 0x5A, size);
    GST_BUFFER_PTS(buffer) = pts;
    return buffer;
}

// decodeBuffer's result length, or -1 for null.
int decodedLength(AudioDecoderImpl& decoder, GstClockTime pts = GST_CLOCK_TIME_NONE)
{
    GstBuffer* buffer = bufferOf(100, pts);
    GByteArray* decoded = decoder.decodeBuffer(buffer);
    // The input can go as soon as decodeBuffer returns; the decoded array is a separate object
    // that the caller has to release.
    gst_buffer_unref(buffer);
    // An empty array would give 0, so -1 keeps "no output" apart from "output of no bytes".
    const int length = decoded ? static_cast<int>(decoded->len) : -1;
    if (decoded)
        g_byte_array_unref(decoded);
    return length;
}

class VLCAudioDecoderTest : public ::testing::Test
{
protected:
    // GStreamer has to be initialised before the first caps string is parsed; once for the suite
    // is enough.
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(VLCAudioDecoderTest, InputFormatComesFromTheCaps)
{
    Made made = make("audio/x-wma,wmaversion=2,rate=44100,channels=2,bitrate=128000,block_align=2973,depth=16,"
                     "codec_data=(buffer)0001020304");
    ASSERT_TRUE(made.decoder->isInitialized());
    FakeObject* decoder = decoderOf(*made.core);
    ASSERT_NE(nullptr, decoder);
    EXPECT_EQ(EsFormat::eAudio, decoder->in.category);
    EXPECT_EQ(fourccLowFirst("WMA2"), decoder->in.codec);
    EXPECT_EQ(44100u, decoder->in.rate);
    EXPECT_EQ(2, decoder->in.channels);
    EXPECT_EQ(128000u, decoder->in.bitrate);
    EXPECT_EQ(2973u, decoder->in.blockAlign);
    EXPECT_EQ(16u, decoder->in.bitsPerSample);
    // codec_data is written as hex pairs, so 0001020304 is five bytes.
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 2, 3, 4}), decoder->in.extra);
    // The fake records each request as capability, colon, module name. For this codec no
    // particular module is named, which shows as a null name.
    EXPECT_EQ((std::vector<std::string>{"decoder:(null)"}), decoder->modulesAsked);

    Made leaf = make("audio/x-wma,wmaversion=2,leaf_size=1000");
    EXPECT_EQ(1000u, decoderOf(*leaf.core)->in.blockAlign) << "leaf_size stands in for a missing block_align";

    Made aac = make("audio/mpeg,mpegversion=4,framed=true,stream-format=raw,rate=48000,channels=2");
    // AAC is the contrast: its descriptor names a module, and that name is passed along with the
    // capability.
    EXPECT_EQ((std::vector<std::string>{"decoder:ffmpeg"}), decoderOf(*aac.core)->modulesAsked);

    // These caps are built afresh, so acceptance has to rest on their content and not on the
    // pointer.
    GstCaps* same = gst_caps_from_string("audio/x-wma,wmaversion=2,rate=44100,channels=2,bitrate=128000,"
                                         "block_align=2973,depth=16,codec_data=(buffer)0001020304");
    // These caps only leave fields out and would still intersect the decoder's caps. Their refusal
    // shows that acceptsCaps asks for more than an intersection.
    GstCaps* other = gst_caps_from_string("audio/x-wma,wmaversion=2,rate=44100");
    EXPECT_TRUE(made.decoder->acceptsCaps(same));
    EXPECT_FALSE(made.decoder->acceptsCaps(other));
    gst_caps_unref(same);
    gst_caps_unref(other);
}

TEST_F(VLCAudioDecoderTest, WithoutDescriptorOrModuleTheDecoderIsUninitialised)
{
    {
        // The inner scope ends this capture before the second case begins, so its messages stay
        // separate.
        VLCTests::LogCapture log;
        Made unknown = make("audio/x-unknown-codec");
        EXPECT_FALSE(unknown.decoder->isInitialized());
        // The descriptor lookup comes first: without a match the core is not asked for a single
        // object.
        EXPECT_EQ(0, unknown.core->objectsMade);
        EXPECT_EQ(-1, decodedLength(*unknown.decoder));
        EXPECT_TRUE(log.contains("Can't decode buffer with uninitialized decoder"));
        // Left unset on purpose: getAudioInfo returns false here, so nothing may be read from it.
        GstAudioInfo info;
        EXPECT_FALSE(unknown.decoder->getAudioInfo(&info));
        EXPECT_TRUE(log.contains("Decoder not initialized"));
    }
    Made refused = make("audio/x-ac3,framed=(boolean)true", [](FakeCore& core) {
        // Refuses every capability, so this time a descriptor is found but no module opens.
        core.openModule = [](FakeObject&, const std::string&, const char*) { return false; };
    });
    EXPECT_FALSE(refused.decoder->isInitialized());
    EXPECT_EQ(1, refused.core->objectsMade);
    // A refusal must not leak: the object made for the attempt is released although the decoder
    // stays alive.
    EXPECT_EQ(1, refused.core->objectsReleased);
}

TEST_F(VLCAudioDecoderTest, XiphLacingOfThreeStreamHeaders)
{
    struct Case
    {
        // Lengths of the three headers in stream order.
        std::vector<std::size_t> sizes;
        // Only the expected prefix: the number of headers less one, then the lengths of all
        // headers but the last. The last length is not stored, as it is whatever remains.
        std::vector<uint8_t> lacing;
    };
    // A length is written as bytes of 255 and then one byte below 255 that ends it. So 300 becomes
    // 255, 45, while 255 becomes 255, 0 and 510 becomes 255, 255, 0: exact multiples need the
    // closing zero. A length of 0 is a single 0.
    const Case cases[] = {
        {{30, 300, 4000}, {2, 30, 255, 45}},
        {{0, 255, 7}, {2, 0, 255, 0}},
        {{510, 254, 1}, {2, 255, 255, 0, 254}},
    };
    for (const Case& c : cases)
    {
        // The views below only point into these vectors, so the headers must outlive the xiphLace
        // call. Each is filled with its own value, 0xA0, 0xA1 or 0xA2, which exposes swapped
        // headers.
        std::vector<std::vector<uint8_t>> headers;
        std::vector<std::pair<const uint8_t*, std::size_t>> views;
        for (std::size_t i = 0; i < c.sizes.size(); ++i)
            headers.emplace_back(c.sizes[i], static_cast<uint8_t>(0xA0 + i));
        for (const auto& header : headers)
            views.emplace_back(header.data(), header.size());
        std::vector<uint8_t> laced;
        ASSERT_TRUE(AudioDecoderImpl::xiphLace(views, laced));
        std::vector<uint8_t> expected = c.lacing;
        // The bodies follow the lacing bytes unchanged and in order, the last one included.
        for (const auto& header : headers)
            expected.insert(expected.end(), header.begin(), header.end());
        EXPECT_EQ(expected, laced) << c.sizes[0] << "," << c.sizes[1] << "," << c.sizes[2];
    }

    // Lengths that claim more than a header may have are refused before a byte is read.
    const uint8_t small[4] = {1, 2, 3, 4};
    std::vector<uint8_t> laced;
    // Only four bytes really stand behind the pointer, so the refusal has to come from the claimed
    // length alone.
    EXPECT_FALSE(AudioDecoderImpl::xiphLace({{small, 4}, {small, AudioDecoderImpl::kMaxExtraSize + 1}, {small, 4}}, laced));
    // Each length fits by itself, but two halves and four more bytes exceed the limit, so the sum
    // is checked as well.
    EXPECT_FALSE(AudioDecoderImpl::xiphLace(
        {{small, AudioDecoderImpl::kMaxExtraSize / 2}, {small, AudioDecoderImpl::kMaxExtraSize / 2}, {small, 4}}, laced));
    // With no headers there is no "count less one" to write.
    EXPECT_FALSE(AudioDecoderImpl::xiphLace({}, laced));

    // Through the caps: three headers are laced, any other count gives the first header.
    auto capsWithHeaders = [](std::vector<std::vector<uint8_t>> headers) {
        GstCaps* caps = gst_caps_from_string("audio/x-vorbis,rate=44100,channels=2");
        GValue array = G_VALUE_INIT;
        g_value_init(&array, GST_TYPE_ARRAY);
        for (const auto& header : headers)
        {
            // The value holds its own reference to the buffer, hence the unref of the local one.
            // Appending then hands the value over to the array, so it must not be unset here.
            GValue value = G_VALUE_INIT;
            g_value_init(&value, GST_TYPE_BUFFER);
            GstBuffer* buffer = gst_buffer_new_memdup(header.data(), header.size());
            gst_value_set_buffer(&value, buffer);
            gst_buffer_unref(buffer);
            gst_value_array_append_and_take_value(&array, &value);
        }
        gst_caps_set_value(caps, "streamheader", &array);
        // The caps keep a copy of the array, so the local one is unset.
        g_value_unset(&array);
        // The caps go back to text because make() takes a string. The text belongs to GLib's
        // allocator and is freed once copied.
        gchar* text = gst_caps_to_string(caps);
        std::string result = text;
        g_free(text);
        gst_caps_unref(caps);
        return result;
    };
    Made three = make(capsWithHeaders({{1, 2}, {3}, {4, 5, 6}}));
    // Lacing is 2, then the lengths 2 and 1, followed by the bodies {1, 2}, {3} and {4, 5, 6}.
    EXPECT_EQ((std::vector<uint8_t>{2, 2, 1, 1, 2, 3, 4, 5, 6}), decoderOf(*three.core)->in.extra);
    Made two = make(capsWithHeaders({{1, 2}, {3}}));
    EXPECT_EQ((std::vector<uint8_t>{1, 2}), decoderOf(*two.core)->in.extra);
}

TEST_F(VLCAudioDecoderTest, AacDropsItsFirstTwoNonEmptyOutputsAfterConstructionAndFlush)
{
    // Dropped and empty outputs both come back as null, so the script places an empty one between
    // two full ones. If the empty one used up a skip, the third call would already return 4096.
    Made made = make("audio/mpeg,mpegversion=4,framed=true,stream-format=raw,rate=48000,channels=2",
                     [](FakeCore& core) { core.decodeAudio = emit({4096, 0, 4096, 4096, 4096, 4096, 4096, 4096}); });
    ASSERT_TRUE(made.decoder->isInitialized());
    EXPECT_EQ(-1, decodedLength(*made.decoder)) << "first output dropped";
    EXPECT_EQ(-1, decodedLength(*made.decoder)) << "an empty output keeps the skip";
    EXPECT_EQ(-1, decodedLength(*made.decoder)) << "second output dropped";
    EXPECT_EQ(4096, decodedLength(*made.decoder));
    made.decoder->flush();
    // flush() reaches the module as a block without bytes that carries the discontinuity flag. It
    // has to be read before the next decode adds another entry.
    EXPECT_EQ(VLC::Block::eFlagDiscontinuity, decoderOf(*made.core)->received.back().flags);
    EXPECT_EQ(0u, decoderOf(*made.core)->received.back().bytes.size());
    // The flush restored the full skip of two, although it had been used up before.
    EXPECT_EQ(-1, decodedLength(*made.decoder));
    EXPECT_EQ(-1, decodedLength(*made.decoder));
    EXPECT_EQ(4096, decodedLength(*made.decoder));

    Made mp3 = make("audio/mpeg,mpegversion=1,layer=3,parsed=true,rate=48000,channels=2",
                    [](FakeCore& core) { core.decodeAudio = emit({4096}); });
    EXPECT_EQ(4096, decodedLength(*mp3.decoder)) << "only AAC skips";
}

TEST_F(VLCAudioDecoderTest, TimesReachTheModuleInMicrosecondsWithZeroAsOne)
{
    // The module gives no output because only the times it receives matter here, so the returned
    // lengths are ignored.
    Made made = make("audio/mpeg,mpegversion=1,layer=3,parsed=true,rate=48000,channels=2",
                     [](FakeCore& core) { core.decodeAudio = emit({0}); });
    decodedLength(*made.decoder, GST_CLOCK_TIME_NONE);
    decodedLength(*made.decoder, 0);
    decodedLength(*made.decoder, 40 * GST_MSECOND);
    const auto& received = decoderOf(*made.core)->received;
    ASSERT_EQ(3u, received.size());
    // A missing time and a time of zero both arrive as 1. Other times are divided from
    // nanoseconds: 40 ms is 40,000,000 ns and arrives as 40000.
    EXPECT_EQ(1, received[0].pts);
    EXPECT_EQ(1, received[1].pts);
    EXPECT_EQ(40000, received[2].pts);
    EXPECT_EQ(100u, received[2].bytes.size());
    // The last byte of the 100 shows that the whole input was copied into the block.
    EXPECT_EQ(0x5A, received[2].bytes[99]);
}

TEST_F(VLCAudioDecoderTest, AudioBufferSizeRule)
{
    struct Case
    {
        uint8_t channels;
        uint32_t bitsPerSample, bytesPerFrame, frameLength;
        // Samples for each channel, not the total over all channels.
        unsigned samples;
        std::size_t size;
    };
    // In the third row bytes per frame already covers both channels: 9 x 6 / 3 = 18. The four-byte
    // fallback counts each channel by itself, so 10 samples give 2 x 10 x 4 = 80 and 3 x 10 x 4 =
    // 120.
    const Case cases[] = {
        {2, 16, 0, 0, 1024, 4096},  // channels x samples x bits / 8
        {6, 24, 99, 7, 10, 180},    // bits per sample comes first
        {2, 0, 6, 3, 9, 18},        // samples x bytes per frame / frame length
        {2, 0, 6, 0, 10, 80},       // no frame length: four bytes a sample
        {3, 0, 0, 0, 10, 120},      // nothing known: four bytes a sample
    };
    for (const Case& c : cases)
    {
        EsFormat output;
        output.channels = c.channels;
        output.bitsPerSample = c.bitsPerSample;
        output.bytesPerFrame = c.bytesPerFrame;
        output.frameLength = c.frameLength;
        EXPECT_EQ(c.size, AudioDecoderImpl::audioBufferSize(output, c.samples))
            << int(c.channels) << " " << c.bitsPerSample << " " << c.bytesPerFrame << " " << c.frameLength;
    }

    // Only codec and channels are given; the rest follows from them. s24l means 24 bits, two
    // channels make 2 x 24 / 8 = 6 bytes a frame, and the frame length is 1.
    EsFormat partial = EsFormat::init(EsFormat::eAudio, fourccLowFirst("s24l"));
    partial.channels = 2;
    AudioDecoderImpl::completeAudioFormat(partial);
    EXPECT_EQ(fourccLowFirst("s24l"), partial.audioFormat);
    EXPECT_EQ(24u, partial.bitsPerSample);
    EXPECT_EQ(6u, partial.bytesPerFrame);
    EXPECT_EQ(1u, partial.frameLength);
}

TEST_F(VLCAudioDecoderTest, DecodedAudioIsReorderedToGStreamersOrder)
{
    // Six channels in libvlccore's order: left, right, rear left, rear right, centre, effects.
    Made made = make("audio/x-ac3,framed=(boolean)true,rate=48000,channels=6", [](FakeCore& core) {
        core.openModule = [](FakeObject& object, const std::string&, const char*) {
            EsFormat output = EsFormat::init(EsFormat::eAudio, kS16);
            output.rate = 48000;
            output.channels = 6;
            output.physicalChannels = 0x1067;
            output.bitsPerSample = 16;
            object.setOutput(output);
            return true;
        };
        core.decodeAudio = [](FakeObject&, const VLCTests::Received&) {
            // Two frames of six 16-bit samples are 24 bytes. The second frame repeats the pattern
            // with ten added, to show that the order is applied to each frame and not only to the
            // first.
            auto block = std::make_unique<FakeBlock>(24);
            const int16_t frames[12] = {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16};
            std::memcpy(block->data(), frames, sizeof frames);
            std::vector<VLC::BlockPtr> outputs;
            outputs.push_back(std::move(block));
            return outputs;
        };
    });
    GstBuffer* buffer = bufferOf(10);
    GByteArray* decoded = made.decoder->decodeBuffer(buffer);
    gst_buffer_unref(buffer);
    ASSERT_NE(nullptr, decoded);
    ASSERT_EQ(24u, decoded->len);
    std::vector<int16_t> samples(12);
    std::memcpy(samples.data(), decoded->data, 24);
    g_byte_array_unref(decoded);
    // Centre and effects, 5 and 6, move ahead of the rear pair, 3 and 4.
    EXPECT_EQ((std::vector<int16_t>{1, 2, 5, 6, 3, 4, 11, 12, 15, 16, 13, 14}), samples);

    GstAudioInfo info;
    ASSERT_TRUE(made.decoder->getAudioInfo(&info));
    EXPECT_EQ(GST_AUDIO_FORMAT_S16LE, GST_AUDIO_INFO_FORMAT(&info));
    EXPECT_EQ(6, GST_AUDIO_INFO_CHANNELS(&info));
    EXPECT_EQ(48000, GST_AUDIO_INFO_RATE(&info));
    // The reported layout is the order after the move. In the module's order, index 2 would be
    // rear left and index 5 effects.
    EXPECT_EQ(GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER, info.position[2]);
    EXPECT_EQ(GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT, info.position[5]);
}

TEST_F(VLCAudioDecoderTest, OutputStillInTheInputCodecGoesThroughAFloatFilter)
{
    const uint32_t lpcm = fourccLowFirst("lpcm");
    Made made = make("audio/x-private1-lpcm,rate=48000,channels=2", [lpcm](FakeCore& core) {
        core.openModule = [lpcm](FakeObject& object, const std::string& capability, const char*) {
            // The decoder's output keeps the input codec, which is what calls for a filter. The
            // hook then turns down "audio filter" and accepts only "audio converter", so the
            // second choice gets used.
            if (capability == "decoder")
            {
                EsFormat output = object.in;
                output.codec = lpcm;
                object.setOutput(output);
                return true;
            }
            return capability == "audio converter";
        };
        core.decodeAudio = [](FakeObject&, const VLCTests::Received&) {
            auto block = std::make_unique<FakeBlock>(64);
            // The sample count matters more than the block's size: the output length is derived
            // from it.
            block->samples = 4;
            std::vector<VLC::BlockPtr> outputs;
            outputs.push_back(std::move(block));
            return outputs;
        };
    });
    ASSERT_TRUE(made.decoder->isInitialized());
    FakeObject* filter = nullptr;
    // Both objects stay live, since each later block passes through the decoder and then the
    // filter.
    for (FakeObject* object : made.core->live)
    {
        if (object->kind == VLC::Core::eAudioFilter)
            filter = object;
    }
    ASSERT_NE(nullptr, filter);
    // The order shows the fallback. The name after the colon is empty here, not null as in a
    // decoder request without a module name.
    EXPECT_EQ((std::vector<std::string>{"audio filter:", "audio converter:"}), filter->modulesAsked);
    EXPECT_EQ(lpcm, filter->in.audioFormat);
    // The caps name no layout; the mask is the one that belongs to two channels.
    EXPECT_EQ(0x6u, filter->in.physicalChannels);
    EXPECT_EQ(fourccLowFirst("f32l"), filter->out.codec);
    EXPECT_EQ(32u, filter->out.bitsPerSample);
    EXPECT_EQ(48000u, filter->out.rate);
    // Four float stereo samples: 32 bytes of the filter's 64.
    EXPECT_EQ(32, decodedLength(*made.decoder));
    GstAudioInfo info;
    ASSERT_TRUE(made.decoder->getAudioInfo(&info));
    EXPECT_EQ(GST_AUDIO_FORMAT_F32LE, GST_AUDIO_INFO_FORMAT(&info));

    Made none = make("audio/x-private1-lpcm,rate=48000,channels=2", [lpcm](FakeCore& core) {
        core.openModule = [lpcm](FakeObject& object, const std::string& capability, const char*) {
            // Refuses both kinds of filter while the decoder module itself opens.
            if (capability != "decoder")
                return false;
            EsFormat output = object.in;
            output.codec = lpcm;
            object.setOutput(output);
            return true;
        };
    });
    EXPECT_FALSE(none.decoder->isInitialized()) << "no filter: no decoder either";
    // Checked while `none` still exists, so a failed filter has to release the decoder's object
    // too, not leave it for the destructor.
    EXPECT_EQ(none.core->objectsMade, none.core->objectsReleased);
}

// Hostile module output and caps: counts outside 1 to 64 and layouts that do not match the count.
TEST_F(VLCAudioDecoderTest, ChannelCountsAndLayoutsThatDoNotFitAreRefused)
{
    VLCTests::LogCapture log;
    struct Case
    {
        // Wider than the format's 8-bit field so that failure messages print a number and not a
        // character.
        unsigned channels;
        uint32_t mask;
        // Whether getAudioInfo is expected to succeed.
        bool info;
    };
    // Counts of 0 and 65 give no audio info. In the last two rows the count is usable but the mask
    // is not: 0x7 names three channels for four, 0x6 names two for three. Info is then given with
    // the module's count.
    const Case cases[] = {{0, 0x6, false}, {65, 0x6, false}, {4, 0x7, true}, {3, 0x6, true}};
    for (const Case& c : cases)
    {
        Made made = make("audio/x-ac3,framed=(boolean)true,rate=48000", [c](FakeCore& core) {
            core.openModule = [c](FakeObject& object, const std::string&, const char*) {
                EsFormat output = EsFormat::init(EsFormat::eAudio, kS16);
                output.rate = 48000;
                output.channels = static_cast<uint8_t>(c.channels);
                output.physicalChannels = c.mask;
                output.bitsPerSample = 16;
                object.setOutput(output);
                return true;
            };
            core.decodeAudio = [](FakeObject&, const VLCTests::Received&) {
                auto block = std::make_unique<FakeBlock>(24);
                // All 24 bytes differ, so any swap would show. They also make whole frames for
                // four channels (3 x 8) and for three (4 x 6), so a partial frame cannot be what
                // prevents reordering.
                for (std::size_t i = 0; i < 24; ++i)
                    block->bytes[i] = static_cast<uint8_t>(i);
                std::vector<VLC::BlockPtr> outputs;
                outputs.push_back(std::move(block));
                return outputs;
            };
        });
        GstBuffer* buffer = bufferOf(10);
        GByteArray* decoded = made.decoder->decodeBuffer(buffer);
        gst_buffer_unref(buffer);
        // Even an impossible count does not cost the data: the bytes are handed on as they came.
        ASSERT_NE(nullptr, decoded) << c.channels;
        for (guint i = 0; i < decoded->len; ++i)
            EXPECT_EQ(i, decoded->data[i]) << c.channels << ": not reordered";
        g_byte_array_unref(decoded);
        GstAudioInfo info;
        EXPECT_EQ(c.info, made.decoder->getAudioInfo(&info)) << c.channels;
        // The info is read only on success, because after a failure its fields may be unset.
        if (c.info)
        {
            EXPECT_EQ(static_cast<int>(c.channels), GST_AUDIO_INFO_CHANNELS(&info));
        }
    }
    Made tooMany = make("audio/x-ac3,framed=(boolean)true,rate=48000,channels=65");
    EXPECT_FALSE(tooMany.decoder->isInitialized());
    // A count from the caps is refused before the core makes an object, whereas a module's count
    // is known only after opening.
    EXPECT_EQ(0, tooMany.core->objectsMade);
}

} // namespace
