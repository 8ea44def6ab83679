#pragma once

#include "Server/Foundation/List.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Apple {

// Where the music-library application keeps its library file. No location is known on this
// platform, so the list of candidates is empty.
class MusicLibraryLocator
{
public:
    static MusicLibraryLocator& instance();

    // Candidate library files, the preferred first.
    Foundation::Pick<Foundation::List<Foundation::String>> candidatePaths() const;
};

} // namespace Ombrik::Talveen::Apple
