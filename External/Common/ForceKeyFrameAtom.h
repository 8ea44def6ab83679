#pragma once

#include "External/Common/Atom.h"

namespace Ombrik {
namespace Talveen {
namespace External {

// Asks the encoder of a stream for a key frame at a running time (nanoseconds).
class ForceKeyFrameAtom : public Atom
{
public:
    ForceKeyFrameAtom(std::string streamName, std::uint64_t runningTime)
        : Atom(ForceKeyFrame, std::move(streamName))
        , _runningTime(runningTime)
    {
    }
    ForceKeyFrameAtom()
        : ForceKeyFrameAtom(std::string(), 0)
    {
    }

    std::uint64_t runningTime() const { return _runningTime; }

    void write(Writer& writer) override;
    void read(Reader& reader) override;

private:
    std::uint64_t _runningTime;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
