#pragma once

// Hand-made H.264 NAL units and the AVC and Annex B framings around them.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace Ombrik::Tests::H264 {

using Bytes = std::vector<std::uint8_t>;

// Baseline 320x240, one reference frame, no VUI.
inline Bytes sps() { return {0x67, 0x42, 0xc0, 0x1e, 0xda, 0x05, 0x07, 0xe4}; }
inline Bytes pps() { return {0x68, 0xce, 0x3c, 0x80}; }
// User data unregistered: a UUID and one byte.
inline Bytes sei()
{
    return {0x06, 0x05, 0x11, 0xdc, 0x45, 0xe9, 0xbd, 0xe6, 0xd9, 0x48, 0xb7,
            0x96, 0x2c, 0xd8, 0x20, 0xd9, 0x23, 0xee, 0xef, 0x78, 0x80};
}
inline Bytes idr() { return {0x65, 0x88, 0x84, 0x21, 0xa0}; }
inline Bytes slice() { return {0x41, 0x9a, 0x02, 0x04}; }
inline Bytes delimiter() { return {0x09, 0xf0}; }
inline Bytes longCode() { return {0, 0, 0, 1}; }
inline Bytes shortCode() { return {0, 0, 1}; }

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Length-prefixed NAL units.
inline Bytes avc(std::initializer_list<Bytes> nals, int lengthSize = 4)
{
    Bytes all;
    for (const auto& nal : nals) {
        for (int i = lengthSize - 1; i >= 0; --i)
            all.push_back(std::uint8_t(nal.size() >> (8 * i)));
        all.insert(all.end(), nal.begin(), nal.end());
    }
    return all;
}

// An AVCDecoderConfigurationRecord with sps() and pps() and 4-byte lengths.
inline Bytes codecData()
{
    return concat({{1, 0x42, 0xc0, 0x1e, 0xff, 0xe1, 0, 8}, sps(), {1, 0, 4}, pps()});
}

// Hexadecimal text, for readable failures.
inline std::string hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
        text += ' ';
    }
    return text;
}

// The NAL units of an Annex B byte stream.
inline std::vector<Bytes> splitAnnexB(const Bytes& stream)
{
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<Bytes> nals;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
        while (k + 1 < starts.size() && end > starts[k] && stream[end - 1] == 0)
            --end;
        nals.emplace_back(stream.begin() + std::ptrdiff_t(starts[k]), stream.begin() + std::ptrdiff_t(end));
    }
    return nals;
}

} // namespace Ombrik::Tests::H264
