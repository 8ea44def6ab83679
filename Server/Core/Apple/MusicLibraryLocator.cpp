/*
 * Serves an empty candidate list from one shared locator, so callers must cope with having no
 * library path.
 */
#include "Server/Core/Apple/MusicLibraryLocator.h"

namespace Ombrik::Talveen::Apple {

MusicLibraryLocator& MusicLibraryLocator::instance()
{
    static MusicLibraryLocator locator;
    return locator;
}

Foundation::Pick<Foundation::List<Foundation::String>> MusicLibraryLocator::candidatePaths() const
{
    Foundation::List<Foundation::String> paths;
    return Foundation::Pick<Foundation::List<Foundation::String>>(paths);
}

} // namespace Ombrik::Talveen::Apple
