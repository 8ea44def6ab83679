#pragma once

#include "Server/Foundation/String.h"

#include <string>

namespace Ombrik::Foundation {

// The parts of a file's path as Poco::Path gives them: the parent folder with its final "/"
// (parent().toString()), the file name, and the base name and extension around its last dot.
// An absolute path without empty, "." or ".." components, as every path of a folder listing
// is, is split as it stands; any other goes through Poco::Path. Listing a folder splits the
// path of every child, several times over.
struct PathParts
{
    String folder;
    String fileName;
    String baseName;
    String extension;

    static PathParts of(const std::string& path);
};

} // namespace Ombrik::Foundation
