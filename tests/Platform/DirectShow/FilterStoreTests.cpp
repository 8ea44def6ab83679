/*
 * Exercises the DirectShow-style filter store and the decoders it hands out with damaged format
 * blocks, impossible sizes and noise. The helpers assemble raw format blocks byte by byte and wrap
 * them in a media type; filterFor then asks the store for a decoder taking that type, and the
 * tests drive it through queryAccept, connectInput, disconnect and, in the last test, a full run
 * into a counting renderer. Acceptance is judged by exact result codes: S_OK takes a type, S_FALSE
 * declines it. The tests share one fixture, which skips them when the store is absent, so a null
 * filter inside a test counts as a real failure.
 */
#include "Platform/DirectShow/Filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

using namespace DirectShow;

namespace {

// A filter of the installed store that takes the input pair, or null.
std::unique_ptr<Filter> filterFor(const Guid& major, const Guid& subtype)
{
    FilterStore* store = FilterStore::installed();
    if (!store)
        return nullptr;
    // Either output will do, so the same lookup serves video decoders and audio decoders.
    const std::vector<TypePair> outputs = {{MEDIATYPE_Video, MEDIASUBTYPE_I420}, {MEDIATYPE_Audio, MEDIASUBTYPE_PCM}};
    std::vector<std::unique_ptr<FilterMoniker>> found;
    // A failed search and an empty result both become null, which the callers turn into a test
    // failure with ASSERT_TRUE.
    if (!store->findMatching(MERIT_UNLIKELY + 1, {{major, subtype}}, outputs, &found) || found.empty())
        return nullptr;
    return found.front()->bind();
}

// A media type whose format block holds exactly the bytes given.
MediaTypePtr typeWith(const Guid& major, const Guid& subtype, const Guid& format, const std::vector<uint8_t>& block)
{
    // The format block gets its size here, so the copy below fills it exactly and leaves nothing
    // uninitialised behind it.
    MediaTypePtr type(media_type_new(static_cast<uint32_t>(block.size())));
    type->majortype = major;
    type->subtype = subtype;
    type->formattype = format;
    // An empty vector may return a null data(), and memcpy requires valid pointers even for zero
    // bytes.
    if (!block.empty())
        std::memcpy(type->pbFormat, block.data(), block.size());
    return type;
}

// Copies the object's bytes into a block of the wanted size: a larger total leaves zeros behind
// the object, a smaller one cuts it off. Layout is taken by reference, so an array such as
// uint32_t[6] keeps its full 24 bytes instead of decaying to a pointer.
template <class Layout>
std::vector<uint8_t> bytesOf(const Layout& layout, std::size_t total = sizeof(Layout))
{
    std::vector<uint8_t> bytes(total);
    std::memcpy(bytes.data(), &layout, std::min(total, sizeof(Layout)));
    return bytes;
}

// A renderer that takes every type and counts samples.
struct CountingRenderer : Renderer
{
    HRESULT checkMediaType(const MediaType*) override { return S_OK; }
    HRESULT render(MediaSample&) override
    {
        ++samples;
        return S_OK;
    }
    int samples = 0;
};

const Guid h264 = Guid::fromFourcc(0x31435641);
const Guid mpeg2 = Guid::fromString("E06D8026-DB46-11CF-B4D1-00805F6CBBEA");
const Guid aac = Guid::fromFourcc(0x00FF);

// The declared length is separate from the real sequence bytes, so that a test can make the two
// disagree. The block ends exactly where the sequence ends; whatever bytesOf copied beyond the
// header offset is overwritten by the sequence.
std::vector<uint8_t> mpeg2VideoInfo(int32_t width, int32_t height, const std::vector<uint8_t>& sequence, uint32_t declared)
{
    Mpeg2VideoInfo info{};
    info.hdr.bmiHeader.biWidth = width;
    info.hdr.bmiHeader.biHeight = height;
    info.cbSequenceHeader = declared;
    info.dwFlags = 4;
    std::vector<uint8_t> block = bytesOf(info, mpeg2_video_info_header_offset + sequence.size());
    std::memcpy(block.data() + mpeg2_video_info_header_offset, sequence.data(), sequence.size());
    return block;
}

class FilterStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running at all.
        if (!FilterStore::installed())
            GTEST_SKIP() << "this libavcodec has no decoders";
    }
};

TEST_F(FilterStoreTest, SamplesAndAllocators)
{
    MediaSample sample(8);
    ReferenceTime start = 0, stop = 0;
    // Failure codes are negative, so any of them satisfies this check; a sample without times must
    // not report success.
    EXPECT_LT(sample.getTime(&start, &stop), 0);
    sample.setTime(5, -1);
    // A stop of -1 still lets getTime succeed, but with S_FALSE in place of S_OK, so callers that
    // need the stop time must compare with S_OK.
    EXPECT_EQ(S_FALSE, sample.getTime(&start, &stop));
    sample.setTime(5, 9);
    EXPECT_EQ(S_OK, sample.getTime(&start, &stop));
    EXPECT_EQ(9, stop);
    // Nine bytes is one more than the sample of eight can hold.
    EXPECT_EQ(E_FAIL, sample.setActualDataLength(9));
    uint32_t flags = 0;
    EXPECT_FALSE(sample.typeSpecificFlags(&flags));

    Allocator allocator;
    std::unique_ptr<MediaSample> buffer;
    // The order is setProperties, commit, getBuffer. Asking before the commit fails, and the two
    // refused property sets below do not keep a later valid one from working.
    EXPECT_EQ(VFW_E_NOT_COMMITTED, allocator.getBuffer(&buffer));
    EXPECT_EQ(E_FAIL, allocator.setProperties(0, 10));
    EXPECT_EQ(E_FAIL, allocator.setProperties(1, std::size_t(1) << 31)) << "no sample of two gigabytes";
    EXPECT_EQ(S_OK, allocator.setProperties(1, 10));
    EXPECT_EQ(S_OK, allocator.commit());
    EXPECT_EQ(S_OK, allocator.getBuffer(&buffer));
    EXPECT_EQ(10u, buffer->size());
}

// Format blocks cut at every length, and lengths that claim far more than the block holds:
// refused or bounded, never read past (the ASan build checks).
TEST_F(FilterStoreTest, HostileFormatBlocks)
{
    std::unique_ptr<Filter> video = filterFor(MEDIATYPE_Video, mpeg2);
    ASSERT_TRUE(video);
    const std::vector<uint8_t> sequence = {0, 0, 1, 0xB3, 0x14, 0x00, 0xF0, 0x13, 0xFF, 0xFF, 0xE0, 0x18};
    const std::vector<uint8_t> good = mpeg2VideoInfo(320, 240, sequence, static_cast<uint32_t>(sequence.size()));
    // The upper bound is inclusive so that the whole block is tried too. From the header offset
    // on, the fixed part is complete and the type is accepted even though the sequence is cut:
    // three bytes past the offset, cbSequenceHeader still says 12 while three bytes are there.
    for (std::size_t length = 0; length <= good.size(); ++length)
    {
        const auto type = typeWith(MEDIATYPE_Video, mpeg2, FORMAT_MPEG2Video,
                                   std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(length)));
        EXPECT_EQ(length >= mpeg2_video_info_header_offset ? S_OK : S_FALSE, video->queryAccept(*type)) << length;
        if (length >= mpeg2_video_info_header_offset)
        {
            // Each accepted length is also connected, as that is where the format is put to use.
            // The disconnect frees the shared filter for the next round.
            EXPECT_EQ(S_OK, video->connectInput(*type)) << length;
            video->disconnect();
        }
    }
    // Each entry spoils one field of an otherwise good header, so a refusal can be traced to that
    // field. INT32_MIN is the height whose sign cannot be flipped in 32 bits, and 1 << 28 is a
    // positive width of 268,435,456 pixels.
    const std::function<void(VideoInfoHeader2&)> badPictures[] = {
        [](VideoInfoHeader2& h) { h.bmiHeader.biWidth = 0; },       [](VideoInfoHeader2& h) { h.bmiHeader.biWidth = -320; },
        [](VideoInfoHeader2& h) { h.bmiHeader.biHeight = 0; },      [](VideoInfoHeader2& h) { h.bmiHeader.biHeight = INT32_MIN; },
        [](VideoInfoHeader2& h) { h.bmiHeader.biWidth = 1 << 28; },
    };
    for (const auto& spoil : badPictures)
    {
        std::vector<uint8_t> block = good;
        VideoInfoHeader2 header;
        // The header sits at the start of the block. It is copied out and back because a byte
        // vector must not be accessed as if it were a VideoInfoHeader2.
        std::memcpy(&header, block.data(), sizeof header);
        spoil(header);
        std::memcpy(block.data(), &header, sizeof header);
        EXPECT_EQ(S_FALSE, video->queryAccept(*typeWith(MEDIATYPE_Video, mpeg2, FORMAT_MPEG2Video, block)));
    }
    // The block declares 268,435,456 sequence bytes and holds 12.
    const auto claiming = typeWith(MEDIATYPE_Video, mpeg2, FORMAT_MPEG2Video, mpeg2VideoInfo(320, 240, sequence, 1u << 28));
    EXPECT_EQ(S_OK, video->connectInput(*claiming)) << "the sequence header is bounded by the block";
    video->disconnect();
    EXPECT_EQ(S_FALSE, video->queryAccept(*typeWith(MEDIATYPE_Audio, mpeg2, FORMAT_MPEG2Video, good))) << "wrong major type";

    // H.264 parameter sets whose lengths run past the block, or that hold no SPS.
    std::unique_ptr<Filter> avc = filterFor(MEDIATYPE_Video, h264);
    ASSERT_TRUE(avc);
    // The outer length is honest here; the faults lie inside the sets. The first claims 0xFFFF =
    // 65535 bytes with two left, the second is complete but its unit is no SPS, and {0} ends
    // within the length itself.
    for (const std::vector<uint8_t>& sets : std::vector<std::vector<uint8_t>>{
             {0xFF, 0xFF, 0x67, 0x42}, {0, 4, 0x68, 1, 2, 3}, {0, 0}, {0}, {}})
    {
        const auto type = typeWith(MEDIATYPE_Video, h264, FORMAT_MPEG2Video,
                                   mpeg2VideoInfo(320, 240, sets, static_cast<uint32_t>(sets.size())));
        // Any code but S_OK will do, and since no connection is made, none has to be undone.
        EXPECT_NE(S_OK, avc->connectInput(*type));
    }

    // Wave formats whose extra bytes claim more than there are.
    std::unique_ptr<Filter> audio = filterFor(MEDIATYPE_Audio, aac);
    ASSERT_TRUE(audio);
    WaveFormatEx wave{0x00FF, 2, 48000, 16000, 0, 16, 0xFFFF};
    // Two extra bytes follow the structure while its last field claims 0xFFFF = 65535. The fixed
    // indexes 18 and 19 rely on the structure being packed to 18 bytes.
    std::vector<uint8_t> block = bytesOf(wave, sizeof wave + 2);
    block[18] = 0x11;
    block[19] = 0x90;
    for (std::size_t length = 0; length <= block.size(); ++length)
    {
        const auto type = typeWith(MEDIATYPE_Audio, aac, FORMAT_WaveFormatEx,
                                   std::vector<uint8_t>(block.begin(), block.begin() + static_cast<long>(length)));
        // The fixed structure alone decides: its full size is enough, whatever the claim about the
        // extra bytes says.
        EXPECT_EQ(length >= sizeof(WaveFormatEx) ? S_OK : S_FALSE, audio->queryAccept(*type)) << length;
    }
    // The block is again just the fixed structure, a length the loop above accepted with two
    // channels, so the channel count is what gets these refused.
    for (uint16_t channels : {0, 9, 65})
    {
        WaveFormatEx odd = wave;
        odd.nChannels = channels;
        EXPECT_EQ(S_FALSE, audio->queryAccept(*typeWith(MEDIATYPE_Audio, aac, FORMAT_WaveFormatEx, bytesOf(odd))));
    }

    // Vorbis headers whose sizes run past the block.
    std::unique_ptr<Filter> vorbis = filterFor(MEDIATYPE_Audio, MEDIASUBTYPE_Vorbis);
    ASSERT_TRUE(vorbis);
    // The three sizes claim 268,435,456 bytes each, but the block ends after these six numbers, at
    // 24 bytes.
    const uint32_t fixed[6] = {2, 44100, 0, 1u << 28, 1u << 28, 1u << 28};
    EXPECT_EQ(S_FALSE, vorbis->queryAccept(*typeWith(MEDIATYPE_Audio, MEDIASUBTYPE_Vorbis, FORMAT_Vorbis, bytesOf(fixed))));
    // Three bytes do not even hold the first of the six numbers.
    EXPECT_EQ(S_FALSE, vorbis->queryAccept(*typeWith(MEDIATYPE_Audio, MEDIASUBTYPE_Vorbis, FORMAT_Vorbis, {1, 2, 3})));
}

// A connected filter offers its output to the renderer and decodes nothing from noise.
TEST_F(FilterStoreTest, NoiseDecodesToNothing)
{
    std::unique_ptr<Filter> video = filterFor(MEDIATYPE_Video, mpeg2);
    ASSERT_TRUE(video);
    const std::vector<uint8_t> sequence = {0, 0, 1, 0xB3, 0x14, 0x00, 0xF0, 0x13, 0xFF, 0xFF, 0xE0, 0x18};
    const auto type = typeWith(MEDIATYPE_Video, mpeg2, FORMAT_MPEG2Video,
                               mpeg2VideoInfo(320, 240, sequence, static_cast<uint32_t>(sequence.size())));
    ASSERT_EQ(S_OK, video->connectInput(*type));
    CountingRenderer renderer;
    // The input is connected before the output, and both before run.
    ASSERT_EQ(S_OK, video->connectOutput(renderer));
    ASSERT_EQ(S_OK, video->run());
    MediaSample sample(4096);
    // A fixed pattern makes a failure repeatable. As 131 is odd, the low byte passes through all
    // 256 values before it repeats, 16 times over the 4096 bytes.
    for (std::size_t i = 0; i < sample.size(); ++i)
        sample.pointer()[i] = static_cast<uint8_t>(i * 131);
    sample.setActualDataLength(sample.size());
    // The result of receive is left open, as the test cares about what reaches the renderer.
    for (int i = 0; i < 5; ++i)
        video->receive(sample);
    // The end of the stream comes before the count is checked, so a picture delivered at that
    // point would be counted too.
    video->endOfStream();
    EXPECT_EQ(0, renderer.samples);
    video->stop();
    // Locals are destroyed in reverse order, the renderer before the filter, so the filter is
    // stopped and disconnected while the renderer still exists.
    video->disconnect();
}

} // namespace
