/*
 * Lets an encoder reach Core Audio through a table of function pointers, so the program still
 * loads where the library is absent. A converter is made by AudioConverterNew from a source and a
 * destination format, set up through the property calls, and released with AudioConverterDispose.
 * In between it pulls its input: AudioConverterFillComplexBuffer calls back an
 * AudioConverterComplexInputDataProc while it fills an AudioBufferList. The structs cross that
 * binary boundary, so the order and width of their fields must not change.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// The parts of Apple's Core Audio converter API that "caaac" uses, with the record layouts of
// Apple's headers. The functions are looked up at run time; nothing of Core Audio is linked.
namespace CoreAudio {

using OSStatus = int32_t;
using AudioConverterRef = struct OpaqueAudioConverter*;
using CFStringRef = const struct OpaqueCFString*;

struct AudioStreamBasicDescription
{
    double mSampleRate;
    uint32_t mFormatID;
    uint32_t mFormatFlags;
    uint32_t mBytesPerPacket;
    uint32_t mFramesPerPacket;
    uint32_t mBytesPerFrame;
    uint32_t mChannelsPerFrame;
    uint32_t mBitsPerChannel;
    uint32_t mReserved;
};
// One double and eight 32-bit fields make 8 + 8 * 4 = 40 bytes without padding. A changed field
// stops the build here instead of shifting what the converter reads.
static_assert(sizeof(AudioStreamBasicDescription) == 40);

struct AudioBuffer
{
    uint32_t mNumberChannels;
    uint32_t mDataByteSize;
    void* mData;
};

struct AudioBufferList
{
    uint32_t mNumberBuffers;
    // One entry is enough for interleaved audio, where all channels share a buffer.
    AudioBuffer mBuffers[1];
};

struct AudioStreamPacketDescription
{
    int64_t mStartOffset;
    uint32_t mVariableFramesInPacket;
    uint32_t mDataByteSize;
};

struct AudioValueRange
{
    double mMinimum;
    double mMaximum;
};

struct AudioComponentDescription
{
    uint32_t componentType;
    uint32_t componentSubType;
    uint32_t componentManufacturer;
    uint32_t componentFlags;
    uint32_t componentFlagsMask;
};

using AudioConverterComplexInputDataProc = OSStatus (*)(AudioConverterRef converter, uint32_t* ioNumberDataPackets,
                                                        AudioBufferList* ioData,
                                                        AudioStreamPacketDescription** outDataPacketDescription,
                                                        void* inUserData);

// A four-character code, first character in the most significant byte ('aac ').
constexpr uint32_t code(const char (&text)[5])
{
    // 'aac ' becomes 0x61616320. The cast to uint8_t comes first so that a character above 0x7F
    // cannot sign-extend into the higher bytes.
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 8 | static_cast<uint32_t>(static_cast<uint8_t>(text[3]));
}

// The converter and component entry points, process-wide; empty until a back end is found.
struct Functions
{
    OSStatus (*AudioConverterDispose)(AudioConverterRef converter) = nullptr;
    OSStatus (*AudioConverterReset)(AudioConverterRef converter) = nullptr;
    OSStatus (*AudioConverterGetPropertyInfo)(AudioConverterRef converter, uint32_t property, uint32_t* size,
                                              uint8_t* writable) = nullptr;
    // ioSize holds the capacity of data on entry and the bytes written on return.
    OSStatus (*AudioConverterGetProperty)(AudioConverterRef converter, uint32_t property, uint32_t* ioSize,
                                          void* data) = nullptr;
    OSStatus (*AudioConverterSetProperty)(AudioConverterRef converter, uint32_t property, uint32_t size,
                                          const void* data) = nullptr;
    // ioOutputDataPacketSize counts packets, not bytes: the room available on entry, the number
    // produced on return.
    OSStatus (*AudioConverterFillComplexBuffer)(AudioConverterRef converter, AudioConverterComplexInputDataProc proc,
                                                void* userData, uint32_t* ioOutputDataPacketSize,
                                                AudioBufferList* outOutputData,
                                                AudioStreamPacketDescription* outPacketDescription) = nullptr;
    OSStatus (*AudioConverterNew)(const AudioStreamBasicDescription* source, const AudioStreamBasicDescription* destination,
                                  AudioConverterRef* converter) = nullptr;
    void* AudioConverterNewSpecific = nullptr;
    void* (*AudioComponentRegister)(const AudioComponentDescription* description, CFStringRef name, uint32_t version,
                                    void* factory) = nullptr;
};

} // namespace CoreAudio
