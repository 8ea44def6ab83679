#pragma once

#include "Server/Core/Settings/PathManager.h"

namespace Ombrik {
namespace Talveen {

// The path manager over the XDG folders and /proc/self/exe.
class PathManagerLinux : public PathManager
{
public:
    PathManagerLinux() = default;

    Foundation::String computePath(PathType type) override;
};

} // namespace Talveen
} // namespace Ombrik
