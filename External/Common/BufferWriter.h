#pragma once

#include "External/Common/Writer.h"

#include <cstring>

namespace Ombrik {
namespace Talveen {
namespace External {

// Writes into a caller-owned buffer that a CalculatingWriter has sized.
class BufferWriter : public Writer
{
public:
    explicit BufferWriter(char* cursor)
        : _cursor(cursor)
    {
    }

    bool isCalculating() const override { return false; }
    void write(const void* bytes, std::size_t length) override
    {
        if (length > 0)
            std::memcpy(_cursor, bytes, length);
        _cursor += length;
    }

    char* cursor() const { return _cursor; }

private:
    char* _cursor;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
