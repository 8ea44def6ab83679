/*
 * Checks that the record accessors read and write the fields of three record layouts at the right
 * places. Each test image starts out filled with 0xEE, gets known values at offsets taken from a
 * table in the test, and must give the same values back through Records<S>. Writing is checked the
 * other way round, against the raw bytes. The expected offsets are spelled out here as numbers, so
 * a change to the constants in the structures fails instead of moving the expectation along. The
 * later tests compare further offsets across the layouts and check that accesses past the end of a
 * view throw.
 */
#include "Server/Transcoding/Plugins/VLC/Structures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using VLC::RecordView;

// Writes little-endian values at fixed offsets of a byte image.
struct Image
{
    // The fill is not zero, so a field read from the wrong place, or a byte written where none
    // belongs, cannot pass for an unset field.
    explicit Image(std::size_t size) : bytes(size, 0xEE) {}
    // T decides how many bytes are touched, which is why callers name it explicitly. The offset
    // plus the size of T must stay inside the image, as nothing checks it here.
    template <class T>
    void put(std::size_t offset, T value)
    {
        std::memcpy(bytes.data() + offset, &value, sizeof value);
    }
    template <class T>
    T at(std::size_t offset) const
    {
        T value;
        std::memcpy(&value, bytes.data() + offset, sizeof value);
        return value;
    }
    // The view writes straight into bytes, so the image must outlive it and bytes must not be
    // resized while it is in use.
    RecordView view() { return RecordView(bytes.data(), bytes.size()); }
    std::vector<uint8_t> bytes;
};

// The offsets where the three layouts differ, as the releases lay their records out.
struct Layout
{
    int version;
    // Both bitrate and extraSize count from the start of a format record, while the decoder
    // offsets below count from the start of the decoder record.
    std::size_t formatSize, bitrate, extraSize;
    // True where the physical channel mask takes two bytes instead of four, so the two bytes after
    // it must be neither read nor written with it.
    bool physical16;
    std::size_t decoderSize, decoderOutput, decodeVideo, decodeAudio, owner;
    std::size_t blockFlags, blockSamples, blockPts, blockDts, blockLength;
    std::size_t pictureDate, progressive, topFieldFirst, fields;
};

// The rows are filled by position, so a field added to Layout needs its value at the same place in
// each row. A larger format record pushes the later decoder fields back: decoderOutput is
// formatSize plus 32 in all three rows, as in 312 + 32 = 344.
const Layout layouts[] = {
    {1, 312, 288, 304, false, 736, 344, 660, 664, 728, 12, 16, 24, 32, 40, 224, 233, 234, 236},
    {2, 316, 292, 308, true, 744, 348, 668, 672, 736, 20, 24, 32, 40, 48, 216, 225, 226, 228},
    {3, 320, 296, 312, true, 752, 352, 676, 680, 744, 20, 24, 32, 40, 48, 216, 225, 226, 228},
};

// Runs one layout through the constants, the format, the block and the picture. The constants come
// first because S::decoderOutput is used further down as the place to write to.
template <class S>
void checkLayout(const Layout& expected)
{
    // Adds the version to each failure message, since the same lines run for all three layouts.
    SCOPED_TRACE(expected.version);
    EXPECT_EQ(expected.version, S::version);
    EXPECT_EQ(expected.formatSize, S::formatSize);
    EXPECT_EQ(expected.decoderSize, S::decoderSize);
    EXPECT_EQ(expected.decoderOutput, S::decoderOutput);
    EXPECT_EQ(expected.decodeVideo, S::decodeVideo);
    EXPECT_EQ(expected.decodeAudio, S::decodeAudio);
    EXPECT_EQ(expected.owner, S::decoderOwner);

    // A format record at the decoder's input, with every data field set.
    Image decoder(S::decoderSize);
    const std::size_t at = S::decoderInput;
    decoder.put<uint32_t>(at + 0, 2);
    decoder.put<uint32_t>(at + 4, 0x6134706D);
    decoder.put<uint32_t>(at + 40, 0x6C363173);
    decoder.put<uint32_t>(at + 44, 48000);
    // With the two-byte put, offsets 50 and 51 keep their fill, so a reader that took four bytes
    // would return 0xEEEE1067 instead of 0x1067.
    if (expected.physical16)
        decoder.put<uint16_t>(at + 48, 0x1067);
    else
        decoder.put<uint32_t>(at + 48, 0x1067);
    decoder.put<uint32_t>(at + 52, 0x6);
    decoder.put<uint32_t>(at + 56, 4);
    decoder.put<uint32_t>(at + 60, 1);
    decoder.put<uint32_t>(at + 64, 16);
    decoder.put<uint32_t>(at + 68, 1536);
    decoder.put<uint8_t>(at + 72, 6);
    decoder.put<uint32_t>(at + 100, 0x30323449);
    decoder.put<uint32_t>(at + 104, 1920);
    // The full height of 1088 and the visible height of 1080 differ, so reading one for the other
    // fails.
    decoder.put<uint32_t>(at + 108, 1088);
    decoder.put<uint32_t>(at + 120, 1920);
    decoder.put<uint32_t>(at + 124, 1080);
    decoder.put<uint32_t>(at + 128, 12);
    decoder.put<uint32_t>(at + 132, 16);
    decoder.put<uint32_t>(at + 136, 15);
    decoder.put<uint32_t>(at + 140, 30000);
    decoder.put<uint32_t>(at + 144, 1001);
    decoder.put<uint32_t>(at + expected.bitrate, 192000);
    decoder.put<uint32_t>(at + expected.extraSize, 42);

    const VLC::EsFormat format = VLC::Records<S>::readFormat(decoder.view(), at);
    EXPECT_EQ(2u, format.category);
    EXPECT_EQ(0x6134706Du, format.codec);
    EXPECT_EQ(0x6C363173u, format.audioFormat);
    EXPECT_EQ(48000u, format.rate);
    EXPECT_EQ(0x1067u, format.physicalChannels) << "16 bits after 2.0, with the next bytes left alone";
    EXPECT_EQ(0x6u, format.sourceChannels);
    EXPECT_EQ(4u, format.bytesPerFrame);
    EXPECT_EQ(1u, format.frameLength);
    EXPECT_EQ(16u, format.bitsPerSample);
    EXPECT_EQ(1536u, format.blockAlign);
    EXPECT_EQ(6, format.channels);
    EXPECT_EQ(0x30323449u, format.video.chroma);
    EXPECT_EQ(1920u, format.video.width);
    EXPECT_EQ(1088u, format.video.height);
    EXPECT_EQ(1920u, format.video.visibleWidth);
    EXPECT_EQ(1080u, format.video.visibleHeight);
    EXPECT_EQ(12u, format.video.bitsPerPixel);
    EXPECT_EQ(16u, format.video.sarNum);
    EXPECT_EQ(15u, format.video.sarDen);
    EXPECT_EQ(30000u, format.video.frameRate);
    EXPECT_EQ(1001u, format.video.frameRateBase);
    EXPECT_EQ(192000u, format.bitrate);
    EXPECT_EQ(42u, VLC::Records<S>::readExtraSize(decoder.view(), at));

    // Writing the format into the output record lands on the same offsets there.
    Image written(S::decoderSize);
    RecordView view = written.view();
    VLC::Records<S>::writeFormat(view, S::decoderOutput, format);
    EXPECT_EQ(48000u, written.at<uint32_t>(S::decoderOutput + 44));
    EXPECT_EQ(6, written.at<uint8_t>(S::decoderOutput + 72));
    EXPECT_EQ(192000u, written.at<uint32_t>(S::decoderOutput + expected.bitrate));
    if (expected.physical16)
    {
        EXPECT_EQ(0xEEEEu, written.at<uint16_t>(S::decoderOutput + 50)) << "the 16-bit mask leaves its neighbour";
    }
    EXPECT_EQ(0xEEEEEEEEu, written.at<uint32_t>(S::decoderOutput + expected.extraSize)) << "pointers are not written";
    // The rate of 30000 comes back only if writing and reading agree on its place in the output
    // record.
    EXPECT_EQ(format.video.frameRate, VLC::Records<S>::readFormat(view, S::decoderOutput).video.frameRate);

    // A block.
    Image block(S::blockRecordSize);
    // The size sits at offset 8 in all three layouts, so the table has no column for it.
    block.put<uint32_t>(8, 4096);
    block.put<uint32_t>(expected.blockFlags, 0x100);
    block.put<uint32_t>(expected.blockSamples, 1024);
    block.put<int64_t>(expected.blockPts, 123456789);
    block.put<int64_t>(expected.blockDts, 123400000);
    block.put<int64_t>(expected.blockLength, 21333);
    // readBlock fills in the flags, sample count and times and hands the size back through its
    // last argument, so this block needs no payload.
    struct MetaOnly : VLC::Block
    {
        uint8_t* data() override { return nullptr; }
        std::size_t size() const override { return 0; }
        void shrink(std::size_t) override {}
    } meta;
    uint32_t size = 0;
    VLC::Records<S>::readBlock(block.view(), meta, size);
    EXPECT_EQ(4096u, size);
    EXPECT_EQ(0x100u, meta.flags);
    EXPECT_EQ(1024u, meta.samples);
    EXPECT_EQ(123456789, meta.pts);
    EXPECT_EQ(123400000, meta.dts);
    EXPECT_EQ(21333, meta.length);

    // A picture.
    Image picture(S::pictureRecordSize);
    picture.put<uint32_t>(0, 0x32315659);
    picture.put<uint32_t>(20, 640);
    picture.put<uint32_t>(24, 360);
    for (int plane = 0; plane < 5; ++plane)
    {
        // Plane records are 24 bytes apart from offset 92, with the pitch at 8 and the visible
        // lines at 16 inside each; the pitch of plane 2 is at 92 + 48 + 8 = 148. Planes after the
        // first get half the values, 352 and 180, so a reader stuck on plane 0 fails.
        picture.put<int32_t>(92 + 24 * plane + 8, 704 >> (plane ? 1 : 0));
        picture.put<int32_t>(92 + 24 * plane + 16, 360 >> (plane ? 1 : 0));
    }
    // The count follows the fifth plane record, at 92 + 5 * 24 = 212. It says 3 although five
    // planes are filled, so it has to come from the record.
    picture.put<int32_t>(212, 3);
    picture.put<int64_t>(expected.pictureDate, 40000);
    // The two flags are neighbouring bytes with opposite values, so being off by one byte fails.
    picture.put<uint8_t>(expected.progressive, 0);
    picture.put<uint8_t>(expected.topFieldFirst, 1);
    picture.put<int32_t>(expected.fields, 3);
    VLC::Picture read;
    VLC::Records<S>::readPicture(picture.view(), read);
    EXPECT_EQ(0x32315659u, read.format.chroma);
    EXPECT_EQ(640u, read.format.visibleWidth);
    EXPECT_EQ(360u, read.format.visibleHeight);
    EXPECT_EQ(704, read.planes[0].pitch);
    EXPECT_EQ(352, read.planes[2].pitch);
    EXPECT_EQ(180, read.planes[1].visibleLines);
    EXPECT_EQ(3, read.planeCount);
    EXPECT_EQ(40000, read.date);
    EXPECT_FALSE(read.progressive);
    EXPECT_TRUE(read.topFieldFirst);
    EXPECT_EQ(3, read.fields);
}

TEST(VLCStructures, DataFieldsOfTheThreeLayoutsAgainstByteImages)
{
    // The table row and the template argument must name the same layout; the version comparison at
    // the top of checkLayout catches a mix-up.
    checkLayout<VLC::Structures_2_0>(layouts[0]);
    checkLayout<VLC::Structures_2_1>(layouts[1]);
    checkLayout<VLC::Structures_2_2>(layouts[2]);
}

TEST(VLCStructures, FilterEncoderAndCallbackOffsets)
{
    using S0 = VLC::Structures_2_0;
    using S1 = VLC::Structures_2_1;
    using S2 = VLC::Structures_2_2;
    EXPECT_EQ((std::vector<std::size_t>{692, 700, 708}), (std::vector<std::size_t>{S0::filterSize, S1::filterSize, S2::filterSize}));
    EXPECT_EQ((std::vector<std::size_t>{664, 672, 680}),
              (std::vector<std::size_t>{S0::filterFunction, S1::filterFunction, S2::filterFunction}));
    EXPECT_EQ((std::vector<std::size_t>{688, 696, 704}), (std::vector<std::size_t>{S0::filterOwner, S1::filterOwner, S2::filterOwner}));
    EXPECT_EQ((std::vector<std::size_t>{688, 696, 704}), (std::vector<std::size_t>{S0::encoderSize, S1::encoderSize, S2::encoderSize}));
    EXPECT_EQ((std::vector<std::size_t>{660, 668, 676}), (std::vector<std::size_t>{S0::encodeAudio, S1::encodeAudio, S2::encodeAudio}));
    EXPECT_EQ((std::vector<std::size_t>{684, 692, 700}), (std::vector<std::size_t>{S0::newPicture, S1::newPicture, S2::newPicture}));
    EXPECT_EQ((std::vector<std::size_t>{696, 704, 712}),
              (std::vector<std::size_t>{S0::unlinkPicture, S1::unlinkPicture, S2::unlinkPicture}));
    // The third layout has 0 here and a real offset for audioFormatUpdate below, while the first
    // two have it the other way round.
    EXPECT_EQ((std::vector<std::size_t>{704, 712, 0}),
              (std::vector<std::size_t>{S0::newAudioBuffer, S1::newAudioBuffer, S2::newAudioBuffer}));
    EXPECT_EQ((std::vector<std::size_t>{0, 0, 720}),
              (std::vector<std::size_t>{S0::audioFormatUpdate, S1::audioFormatUpdate, S2::audioFormatUpdate}));
    EXPECT_EQ(24u, S0::objectModule);
}

TEST(VLCStructures, FieldsOutsideTheRecordAreRefused)
{
    // The view is shorter than the memory behind it, so a refused field would still be readable.
    uint8_t bytes[32] = {};
    RecordView record(bytes, 8);
    // A field may end exactly at the end of the view, 4 + 4 = 8. The next two end one byte past
    // it, at 5 + 4 and 1 + 8, and the last starts at the end.
    EXPECT_NO_THROW(record.get<uint32_t>(4));
    EXPECT_THROW(record.get<uint32_t>(5), Poco::RangeException);
    EXPECT_THROW(record.set<int64_t>(1, 0), Poco::RangeException);
    EXPECT_THROW(record.get<uint8_t>(8), Poco::RangeException);
    // This layout refuses the call as not implemented, and the expected type tells that apart from
    // the RangeException of a field past the end.
    EXPECT_THROW(VLC::Records<VLC::Structures_2_1>::readPictureReferenceCount(record), Poco::NotImplementedException);
}

} // namespace
