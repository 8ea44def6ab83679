#pragma once

#include "External/Common/Atom.h"

namespace Ombrik {
namespace Talveen {
namespace External {

// Closes a stream on the receiving side.
class CloseStreamAtom : public Atom
{
public:
    explicit CloseStreamAtom(std::string streamName = std::string())
        : Atom(CloseStream, std::move(streamName))
    {
    }

    std::string toString() override;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
