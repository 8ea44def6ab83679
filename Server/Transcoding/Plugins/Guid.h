#pragma once

#include <cstdint>
#include <string>

// A 16-byte globally unique identifier in the field layout of DirectShow's GUID, so that media
// subtypes, filter CLSIDs and DMO categories can be written and compared portably.
struct Guid
{
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];

    // The media subtype of a four-character code or wave format tag: the code as the first 32
    // bits, then -0000-0010-8000-00AA00389B71.
    static constexpr Guid fromFourcc(uint32_t code)
    {
        return Guid{code, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    }

    // The identifier written as "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (hexadecimal digits of
    // either case, no braces); evaluated at compile time for the constant tables.
    static constexpr Guid fromString(const char (&text)[37])
    {
        Guid guid{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
        guid.data1 = static_cast<uint32_t>(hex(text, 0, 8));
        guid.data2 = static_cast<uint16_t>(hex(text, 9, 4));
        guid.data3 = static_cast<uint16_t>(hex(text, 14, 4));
        for (int i = 0; i < 2; ++i)
            guid.data4[i] = static_cast<uint8_t>(hex(text, 19 + 2 * i, 2));
        for (int i = 0; i < 6; ++i)
            guid.data4[2 + i] = static_cast<uint8_t>(hex(text, 24 + 2 * i, 2));
        if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
            throw "malformed GUID";
        return guid;
    }

    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
    std::string toString() const;

    friend constexpr bool operator==(const Guid& a, const Guid& b)
    {
        if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3)
            return false;
        for (int i = 0; i < 8; ++i)
        {
            if (a.data4[i] != b.data4[i])
                return false;
        }
        return true;
    }

private:
    static constexpr uint64_t hex(const char* text, int start, int count)
    {
        uint64_t value = 0;
        for (int i = start; i < start + count; ++i)
        {
            const char c = text[i];
            int digit = 0;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else
                throw "malformed GUID";
            value = value << 4 | static_cast<uint64_t>(digit);
        }
        return value;
    }
};

static_assert(sizeof(Guid) == 16);
