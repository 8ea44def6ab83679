#pragma once

#include "External/Common/Writer.h"

namespace Ombrik {
namespace Talveen {
namespace External {

// Counts the bytes an atom takes without writing them.
class CalculatingWriter : public Writer
{
public:
    bool isCalculating() const override { return true; }
    void write(const void*, std::size_t length) override { _total += static_cast<std::uint32_t>(length); }

    std::uint32_t total() const { return _total; }

private:
    std::uint32_t _total = 0;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
