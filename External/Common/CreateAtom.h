#pragma once

#include "External/Common/Atom.h"

namespace Ombrik {
namespace Talveen {
namespace External {

// Reads one atom from a frame body: null for a type that is not one of the seven, after
// reading only the type. Throws Poco::DataFormatException for a body that is cut short or
// malformed, and the shared-memory layer's exceptions when a payload cannot be mapped.
AtomPtr createAtom(Reader& reader);

} // namespace External
} // namespace Talveen
} // namespace Ombrik
