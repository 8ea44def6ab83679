#pragma once

#include "External/Common/Atom.h"

namespace Ombrik {
namespace Talveen {
namespace External {

// What an EncoderProcess reports to its owner, from its own threads.
class EncoderProcessDelegate
{
public:
    virtual ~EncoderProcessDelegate() = default;

    // An atom arrived from the program (read thread).
    virtual void atomReceived(AtomPtr atom) = 0;
    // The program has ended and both I/O threads have left (process thread). crashed is false
    // for the clean exit codes and when the program could not be launched at all.
    virtual void processEnded(bool crashed) = 0;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
