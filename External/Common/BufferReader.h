#pragma once

#include "External/Common/Reader.h"

namespace Ombrik {
namespace Talveen {
namespace External {

// Reads a caller-owned frame body.
class BufferReader : public Reader
{
public:
    BufferReader(const char* begin, std::size_t length)
        : _cursor(begin)
        , _end(begin + length)
    {
    }

    void read(void* destination, std::size_t length) override;
    std::size_t remaining() const override { return static_cast<std::size_t>(_end - _cursor); }

private:
    const char* _cursor;
    const char* _end;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
