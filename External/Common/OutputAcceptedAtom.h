#pragma once

#include "External/Common/AtomWithId.h"

namespace Ombrik {
namespace Talveen {
namespace External {

// Acknowledges the OutputDataAtom of the same stream and id: its consumer has taken it.
class OutputAcceptedAtom : public AtomWithId
{
public:
    OutputAcceptedAtom(std::string streamName, std::uint64_t id)
        : AtomWithId(OutputAccepted, std::move(streamName), id)
    {
    }
    OutputAcceptedAtom()
        : AtomWithId(OutputAccepted, std::string())
    {
    }

    std::string toString() override;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
