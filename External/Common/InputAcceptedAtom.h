#pragma once

#include "External/Common/AtomWithId.h"

namespace Ombrik {
namespace Talveen {
namespace External {

// Acknowledges the InputDataAtom of the same stream and id: its consumer has taken it.
class InputAcceptedAtom : public AtomWithId
{
public:
    InputAcceptedAtom(std::string streamName, std::uint64_t id)
        : AtomWithId(InputAccepted, std::move(streamName), id)
    {
    }
    InputAcceptedAtom()
        : AtomWithId(InputAccepted, std::string())
    {
    }

    std::string toString() override;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
