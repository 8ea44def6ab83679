/*
 * Splits a path by plain string searches when it is already in normal form, and leaves the rest to
 * Poco::Path.
 */
#include "Server/Foundation/PathParts.h"

#include <Poco/Path.h>

namespace Ombrik::Foundation {

PathParts PathParts::of(const std::string& path)
{
    PathParts parts;
    const std::size_t slash = path.rfind('/');
    // The leading "/" is tested early because it guarantees that slash is a valid position for the
    // compare calls.
    const bool plain = !path.empty() && path.front() == '/' && slash + 1 < path.size()
        && path.find("//") == std::string::npos && path.find("/./") == std::string::npos
        && path.find("/../") == std::string::npos && path.compare(slash, std::string::npos, "/.") != 0
        && path.compare(slash, std::string::npos, "/..") != 0;
    if (!plain)
    {
        const Poco::Path parsed(path);
        parts.folder = parsed.parent().toString();
        parts.fileName = parsed.getFileName();
        parts.baseName = parsed.getBaseName();
        parts.extension = parsed.getExtension();
        return parts;
    }
    parts.folder = path.substr(0, slash + 1);
    parts.fileName = path.substr(slash + 1);
    const std::size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: "/a.b/c" has no extension.
    if (dot == std::string::npos || dot < slash)
    {
        parts.baseName = parts.fileName;
        return parts;
    }
    // For "/srv/a.tar.gz", slash is 4 and dot is 10, giving "a.tar" and "gz".
    parts.baseName = path.substr(slash + 1, dot - slash - 1);
    parts.extension = path.substr(dot + 1);
    return parts;
}

} // namespace Ombrik::Foundation
