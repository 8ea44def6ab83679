#pragma once

// Bits of hand-made video headers, written most significant first.

#include <cstdint>
#include <vector>

namespace Ombrik::Tests {

class BitWriter
{
public:
    BitWriter& u(int count, std::uint32_t value)
    {
        for (int i = count - 1; i >= 0; --i)
            bit((value >> i) & 1);
        return *this;
    }
    // Exp-Golomb, as H.264 codes its ue(v) fields.
    BitWriter& ue(std::uint32_t value)
    {
        const std::uint64_t coded = std::uint64_t(value) + 1;
        int length = 0;
        while ((coded >> length) > 1)
            ++length;
        u(length, 0);
        for (int i = length; i >= 0; --i)
            bit(int((coded >> i) & 1));
        return *this;
    }
    // The bytes, the last one filled up with zero bits.
    std::vector<std::uint8_t> bytes() const { return data; }
    // An H.264 NAL unit: header byte, RBSP with its stop bit, emulation prevention.
    std::vector<std::uint8_t> nal(std::uint8_t header)
    {
        bit(1);
        while (used != 0)
            bit(0);
        std::vector<std::uint8_t> out{header};
        int zeros = 0;
        for (std::uint8_t b : data) {
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    void bit(int value)
    {
        if (used == 0)
            data.push_back(0);
        if (value)
            data.back() |= std::uint8_t(0x80 >> used);
        used = (used + 1) % 8;
    }
    std::vector<std::uint8_t> data;
    int used = 0;
};

} // namespace Ombrik::Tests
