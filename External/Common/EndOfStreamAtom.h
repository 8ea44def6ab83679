#pragma once

#include "External/Common/Atom.h"

namespace Ombrik {
namespace Talveen {
namespace External {

// The end of a stream's media; the stream stays open.
class EndOfStreamAtom : public Atom
{
public:
    explicit EndOfStreamAtom(std::string streamName = std::string())
        : Atom(EndOfStream, std::move(streamName))
    {
    }

    std::string toString() override;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
