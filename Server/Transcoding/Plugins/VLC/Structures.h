/*
 * Describes where the fields of libvlccore's binary records lie and copies them to and from plain
 * C++ structures. A layout table supplies the offsets that vary by release, RecordView does
 * bounds-checked reads and writes on a borrowed byte range, and Records, instantiated with one
 * table, joins the two. Nothing here allocates or follows a pointer stored in a record. The caller
 * must choose the table that matches the loaded core library, because a wrong table still yields
 * values as long as the offsets stay in range.
 */
#pragma once

#include "Server/Transcoding/Plugins/VLC/Core.h"

#include <Poco/Exception.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace VLC {

// Byte offsets of the libvlccore 2.x records that the wrappers touch, one table per release.
// The records hold 32-bit pointers, so only a 32-bit process can hand them to libvlccore; the
// data fields are read and written through RecordView below.
struct Structures_2_0
{
    // A number for the table, not the release's own number: 2.0 has 1, 2.1 has 2 and 2.2 has 3.
    static constexpr int version = 1;

    static constexpr std::size_t objectType = 0;
    static constexpr std::size_t objectModule = 24;

    // The format record is embedded twice in the decoder, filter and encoder records, so its size
    // fixes later offsets: input at 32 plus 312 bytes puts output at 344, which ends at 656. A
    // change here must be carried into those three groups by hand.
    static constexpr std::size_t formatSize = 312;
    static constexpr std::size_t formatBitrate = 288;
    static constexpr std::size_t formatExtraSize = 304;
    static constexpr std::size_t formatExtra = 308;
    // Selects the width of the physical channel field at offset 48 of the format: 32 bits when
    // false, 16 bits when true.
    static constexpr bool physicalChannels16 = false;

    static constexpr std::size_t decoderSize = 736;
    static constexpr std::size_t decoderInput = 32;
    static constexpr std::size_t decoderOutput = 344;
    static constexpr std::size_t decodeVideo = 660;
    static constexpr std::size_t decodeAudio = 664;
    static constexpr std::size_t newPicture = 684;
    static constexpr std::size_t deletePicture = 688;
    static constexpr std::size_t linkPicture = 692;
    static constexpr std::size_t unlinkPicture = 696;
    static constexpr std::size_t newAudioBuffer = 704;
    // Zero marks a callback that this layout lacks. It is also the real offset of objectType, so a
    // user must test for zero before writing a pointer there.
    static constexpr std::size_t audioFormatUpdate = 0; // none
    static constexpr std::size_t decoderOwner = 728;

    static constexpr std::size_t filterSize = 692;
    static constexpr std::size_t filterInput = 32;
    static constexpr std::size_t filterOutput = 344;
    static constexpr std::size_t filterFunction = 664;
    static constexpr std::size_t filterOwner = 688;

    static constexpr std::size_t encoderSize = 688;
    static constexpr std::size_t encoderInput = 32;
    static constexpr std::size_t encoderOutput = 344;
    static constexpr std::size_t encodeAudio = 660;

    static constexpr std::size_t blockData = 4;
    static constexpr std::size_t blockSize = 8;
    static constexpr std::size_t blockFlags = 12;
    static constexpr std::size_t blockSamples = 16;
    // The three times are 64-bit values at 24, 32 and 40; the 4-byte release pointer at 48 then
    // ends the record at 52.
    static constexpr std::size_t blockPts = 24;
    static constexpr std::size_t blockDts = 32;
    static constexpr std::size_t blockLength = 40;
    static constexpr std::size_t blockRelease = 48;
    static constexpr std::size_t blockRecordSize = 52;

    // The planes fill the bytes from 92 up to the plane count at 212, which is room for five of 24
    // bytes each.
    static constexpr std::size_t picturePlanes = 92;
    static constexpr std::size_t planeSize = 24;
    static constexpr std::size_t planePixels = 0;
    static constexpr std::size_t planePitch = 8;
    static constexpr std::size_t planeVisibleLines = 16;
    static constexpr std::size_t picturePlaneCount = 212;
    // Tells whether pictureReferenceCount may be used; readPictureReferenceCount checks it before
    // touching the record.
    static constexpr bool hasPictureReferenceCount = true;
    static constexpr std::size_t pictureReferenceCount = 216;
    static constexpr std::size_t pictureDate = 224;
    static constexpr std::size_t pictureProgressive = 233;
    static constexpr std::size_t pictureTopFieldFirst = 234;
    static constexpr std::size_t pictureFields = 236;
    static constexpr std::size_t pictureRelease = 256;
    static constexpr std::size_t pictureRecordSize = 260;
};

struct Structures_2_1
{
    static constexpr int version = 2;

    static constexpr std::size_t objectType = 0;
    static constexpr std::size_t objectModule = 24;

    // Four bytes more than in 2.0. The output format therefore starts 4 bytes later, at 348, and
    // what follows both formats moves by 8: decodeVideo goes from 660 to 668.
    static constexpr std::size_t formatSize = 316;
    static constexpr std::size_t formatBitrate = 292;
    static constexpr std::size_t formatExtraSize = 308;
    static constexpr std::size_t formatExtra = 312;
    static constexpr bool physicalChannels16 = true;

    static constexpr std::size_t decoderSize = 744;
    static constexpr std::size_t decoderInput = 32;
    static constexpr std::size_t decoderOutput = 348;
    static constexpr std::size_t decodeVideo = 668;
    static constexpr std::size_t decodeAudio = 672;
    static constexpr std::size_t newPicture = 692;
    static constexpr std::size_t deletePicture = 696;
    static constexpr std::size_t linkPicture = 700;
    static constexpr std::size_t unlinkPicture = 704;
    static constexpr std::size_t newAudioBuffer = 712;
    static constexpr std::size_t audioFormatUpdate = 0; // none
    static constexpr std::size_t decoderOwner = 736;

    static constexpr std::size_t filterSize = 700;
    static constexpr std::size_t filterInput = 32;
    static constexpr std::size_t filterOutput = 348;
    static constexpr std::size_t filterFunction = 672;
    static constexpr std::size_t filterOwner = 696;

    static constexpr std::size_t encoderSize = 696;
    static constexpr std::size_t encoderInput = 32;
    static constexpr std::size_t encoderOutput = 348;
    static constexpr std::size_t encodeAudio = 668;

    static constexpr std::size_t blockData = 4;
    static constexpr std::size_t blockSize = 8;
    // From here on each block field lies 8 bytes later than in 2.0, up to the record size of 60
    // instead of 52.
    static constexpr std::size_t blockFlags = 20;
    static constexpr std::size_t blockSamples = 24;
    static constexpr std::size_t blockPts = 32;
    static constexpr std::size_t blockDts = 40;
    static constexpr std::size_t blockLength = 48;
    static constexpr std::size_t blockRelease = 56;
    static constexpr std::size_t blockRecordSize = 60;

    static constexpr std::size_t picturePlanes = 92;
    static constexpr std::size_t planeSize = 24;
    static constexpr std::size_t planePixels = 0;
    static constexpr std::size_t planePitch = 8;
    static constexpr std::size_t planeVisibleLines = 16;
    static constexpr std::size_t picturePlaneCount = 212;
    // Without the count and the release callback the picture is shorter, and the date takes offset
    // 216, where 2.0 keeps its reference count.
    static constexpr bool hasPictureReferenceCount = false;
    static constexpr std::size_t pictureReferenceCount = 0; // none
    static constexpr std::size_t pictureDate = 216;
    static constexpr std::size_t pictureProgressive = 225;
    static constexpr std::size_t pictureTopFieldFirst = 226;
    static constexpr std::size_t pictureFields = 228;
    static constexpr std::size_t pictureRelease = 0; // none
    static constexpr std::size_t pictureRecordSize = 232;
};

// 2.2 differs from 2.1 in the format record's size, the decoder's callbacks and the filter.
struct Structures_2_2 : Structures_2_1
{
    // Constants declared here hide those of the base, and the others, such as the block and
    // picture offsets, are inherited. The choice is made at compile time from the named type, so
    // code must use Structures_2_2 itself; through Structures_2_1 it would get the older values.
    static constexpr int version = 3;

    // Again 4 bytes more, so output starts at 32 + 320 = 352 and ends at 672.
    static constexpr std::size_t formatSize = 320;
    static constexpr std::size_t formatBitrate = 296;
    static constexpr std::size_t formatExtraSize = 312;
    static constexpr std::size_t formatExtra = 316;

    static constexpr std::size_t decoderSize = 752;
    static constexpr std::size_t decoderOutput = 352;
    static constexpr std::size_t decodeVideo = 676;
    static constexpr std::size_t decodeAudio = 680;
    static constexpr std::size_t newPicture = 700;
    static constexpr std::size_t deletePicture = 704;
    static constexpr std::size_t linkPicture = 708;
    static constexpr std::size_t unlinkPicture = 712;
    // The pair is swapped against 2.1: the buffer callback is absent and audioFormatUpdate has a
    // real offset, so code that handles both layouts must test which of the two is nonzero.
    static constexpr std::size_t newAudioBuffer = 0; // none
    static constexpr std::size_t audioFormatUpdate = 720;
    static constexpr std::size_t decoderOwner = 744;

    static constexpr std::size_t filterSize = 708;
    static constexpr std::size_t filterOutput = 352;
    static constexpr std::size_t filterFunction = 680;
    static constexpr std::size_t filterOwner = 704;

    static constexpr std::size_t encoderSize = 704;
    static constexpr std::size_t encoderOutput = 352;
    static constexpr std::size_t encodeAudio = 676;
};

// Little-endian access to a record's bytes; every access is checked against the record's size.
class RecordView
{
public:
    // The view borrows the bytes, which must outlive it, and size must not exceed what is really
    // there, since the checks rely on it alone.
    RecordView(uint8_t* bytes, std::size_t size) : bytes(bytes), length(size) {}

    template <class T>
    T get(std::size_t offset) const
    {
        // The check precedes the copy, so a bad offset throws before any memory is touched. memcpy
        // works at any alignment, whereas a cast pointer would need the address to suit T; T must
        // be trivially copyable.
        check(offset, sizeof(T));
        T value;
        std::memcpy(&value, bytes + offset, sizeof(T));
        return value;
    }

    template <class T>
    void set(std::size_t offset, T value)
    {
        // The width written is that of T, so callers name it explicitly. Left to deduction, an int
        // meant for a one-byte field would overwrite the three bytes after it.
        check(offset, sizeof(T));
        std::memcpy(bytes + offset, &value, sizeof(T));
    }

private:
    void check(std::size_t offset, std::size_t size) const
    {
        // Written with a subtraction because offset + size could wrap around; the first test keeps
        // length - offset from wrapping in turn. In a 52-byte record an 8-byte read at 44 passes,
        // since 8 bytes remain, while one at 48 throws, since only 4 do.
        if (offset > length || size > length - offset)
            throw Poco::RangeException("libvlccore record field out of range");
    }

    uint8_t* bytes;
    std::size_t length;
};

// RecordView copies bytes without swapping them, so on a big-endian host the values would come out
// reversed.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "libvlccore records are read in the host's byte order");

// The data fields of the records of one layout (not the pointers, which a 64-bit process cannot hold).
template <class S>
struct Records
{
    // Here at is the start of the format inside a larger record. With the decoder's input at 32,
    // the rate is read at 32 + 44 = 76 and the video part starts at 132. Offsets written as plain
    // numbers are shared by the three layouts; those that move come from S. The extra data is not
    // read, only its size, through readExtraSize.
    static EsFormat readFormat(const RecordView& record, std::size_t at)
    {
        EsFormat format;
        format.category = record.get<uint32_t>(at + 0);
        format.codec = record.get<uint32_t>(at + 4);
        format.audioFormat = record.get<uint32_t>(at + 40);
        format.rate = record.get<uint32_t>(at + 44);
        // In the 16-bit layouts a 32-bit read would take in the two bytes after the field as the
        // upper half of the mask.
        format.physicalChannels =
            S::physicalChannels16 ? record.get<uint16_t>(at + 48) : record.get<uint32_t>(at + 48);
        format.sourceChannels = record.get<uint32_t>(at + 52);
        format.bytesPerFrame = record.get<uint32_t>(at + 56);
        format.frameLength = record.get<uint32_t>(at + 60);
        format.bitsPerSample = record.get<uint32_t>(at + 64);
        format.blockAlign = record.get<uint32_t>(at + 68);
        format.channels = record.get<uint8_t>(at + 72);
        format.video = readVideoFormat(record, at + 100);
        format.bitrate = record.get<uint32_t>(at + S::formatBitrate);
        return format;
    }

    // Only the fields named here are written. Other bytes, including the extra size and its
    // pointer, keep their contents, so the caller must have prepared the record beforehand.
    static void writeFormat(RecordView& record, std::size_t at, const EsFormat& format)
    {
        record.set<uint32_t>(at + 0, format.category);
        record.set<uint32_t>(at + 4, format.codec);
        record.set<uint32_t>(at + 40, format.audioFormat);
        record.set<uint32_t>(at + 44, format.rate);
        // The narrow write drops bits above the sixteenth and leaves the two neighbouring bytes
        // alone.
        if (S::physicalChannels16)
            record.set<uint16_t>(at + 48, static_cast<uint16_t>(format.physicalChannels));
        else
            record.set<uint32_t>(at + 48, format.physicalChannels);
        record.set<uint32_t>(at + 52, format.sourceChannels);
        record.set<uint32_t>(at + 56, format.bytesPerFrame);
        record.set<uint32_t>(at + 60, format.frameLength);
        record.set<uint32_t>(at + 64, format.bitsPerSample);
        record.set<uint32_t>(at + 68, format.blockAlign);
        record.set<uint8_t>(at + 72, format.channels);
        writeVideoFormat(record, at + 100, format.video);
        record.set<uint32_t>(at + S::formatBitrate, format.bitrate);
    }

    static uint32_t readExtraSize(const RecordView& record, std::size_t at)
    {
        return record.get<uint32_t>(at + S::formatExtraSize);
    }

    // Serves both places where a video format occurs: 100 bytes into an elementary stream format
    // and at the very start of a picture. The 8 bytes between height and visible width are
    // skipped.
    static VideoFormat readVideoFormat(const RecordView& record, std::size_t at)
    {
        VideoFormat video;
        video.chroma = record.get<uint32_t>(at + 0);
        video.width = record.get<uint32_t>(at + 4);
        video.height = record.get<uint32_t>(at + 8);
        video.visibleWidth = record.get<uint32_t>(at + 20);
        video.visibleHeight = record.get<uint32_t>(at + 24);
        video.bitsPerPixel = record.get<uint32_t>(at + 28);
        video.sarNum = record.get<uint32_t>(at + 32);
        video.sarDen = record.get<uint32_t>(at + 36);
        video.frameRate = record.get<uint32_t>(at + 40);
        video.frameRateBase = record.get<uint32_t>(at + 44);
        return video;
    }

    // Mirrors readVideoFormat offset for offset, so the two must change together; bytes 12 to 19
    // are left as they were.
    static void writeVideoFormat(RecordView& record, std::size_t at, const VideoFormat& video)
    {
        record.set<uint32_t>(at + 0, video.chroma);
        record.set<uint32_t>(at + 4, video.width);
        record.set<uint32_t>(at + 8, video.height);
        record.set<uint32_t>(at + 20, video.visibleWidth);
        record.set<uint32_t>(at + 24, video.visibleHeight);
        record.set<uint32_t>(at + 28, video.bitsPerPixel);
        record.set<uint32_t>(at + 32, video.sarNum);
        record.set<uint32_t>(at + 36, video.sarDen);
        record.set<uint32_t>(at + 40, video.frameRate);
        record.set<uint32_t>(at + 44, video.frameRateBase);
    }

    // The block's metadata and its data size.
    static void readBlock(const RecordView& record, Block& block, uint32_t& size)
    {
        // The size is handed back separately, so the caller can fetch the data, whose pointer is
        // not read here.
        size = record.get<uint32_t>(S::blockSize);
        block.flags = record.get<uint32_t>(S::blockFlags);
        block.samples = record.get<uint32_t>(S::blockSamples);
        block.pts = record.get<int64_t>(S::blockPts);
        block.dts = record.get<int64_t>(S::blockDts);
        block.length = record.get<int64_t>(S::blockLength);
    }

    // Writes neither the data pointer nor the size; whoever attaches the data must set both.
    static void writeBlock(RecordView& record, const Block& block)
    {
        record.set<uint32_t>(S::blockFlags, block.flags);
        record.set<uint32_t>(S::blockSamples, block.samples);
        record.set<int64_t>(S::blockPts, block.pts);
        record.set<int64_t>(S::blockDts, block.dts);
        record.set<int64_t>(S::blockLength, block.length);
    }

    // The picture's fields except the plane pixel pointers.
    static void readPicture(const RecordView& record, Picture& picture)
    {
        picture.format = readVideoFormat(record, 0);
        // Reads every plane slot whatever the plane count says, so slots beyond that count receive
        // whatever bytes the record holds.
        for (int i = 0; i < Picture::kMaxPlanes; ++i)
        {
            // For plane 2 this gives 92 + 2 * 24 = 140, so its pitch is read at 148 and its
            // visible lines at 156.
            const std::size_t plane = S::picturePlanes + static_cast<std::size_t>(i) * S::planeSize;
            picture.planes[i].pitch = record.get<int32_t>(plane + S::planePitch);
            picture.planes[i].visibleLines = record.get<int32_t>(plane + S::planeVisibleLines);
        }
        picture.planeCount = record.get<int32_t>(S::picturePlaneCount);
        picture.date = record.get<int64_t>(S::pictureDate);
        // The flags are single bytes, and any nonzero value counts as true.
        picture.progressive = record.get<uint8_t>(S::pictureProgressive) != 0;
        picture.topFieldFirst = record.get<uint8_t>(S::pictureTopFieldFirst) != 0;
        picture.fields = record.get<int32_t>(S::pictureFields);
    }

    static int32_t readPictureReferenceCount(const RecordView& record)
    {
        // Without this guard, a layout that has no count would read offset 0 and return the
        // picture's chroma code as a number of references.
        if (!S::hasPictureReferenceCount)
            throw Poco::NotImplementedException("this libvlccore picture has no reference count");
        return record.get<int32_t>(S::pictureReferenceCount);
    }
};

} // namespace VLC
