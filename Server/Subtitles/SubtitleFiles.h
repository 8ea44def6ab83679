#pragma once

#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"
#include "Server/Subtitles/SubtitleReference.h"

#include <memory>
#include <vector>

namespace Ombrik::Talveen::Subtitles {

// Reads one kind of subtitle file; tells which files it reads and what references they give.
class SubtitleLoader
{
public:
    virtual ~SubtitleLoader() = default;
    // Appends the references of the file (a path that the loader claims), none when it is
    // not one of its files.
    virtual void makeReferences(const Foundation::String& path, Foundation::List<SubtitleReference>& references) const = 0;
};

// The process-wide subtitle loaders, in registration order. Registered at start-up, read
// from any thread afterwards.
class SubtitleLoaders
{
public:
    static std::vector<std::shared_ptr<const SubtitleLoader>>& list();
};

// Appends the references that the loaders make of the entries of folder whose lower-cased
// names begin with the lower-cased base name and do not end with the lower-cased extension;
// nothing when the folder does not exist, cannot be read or is not a folder.
void findSubtitleFiles(const std::vector<std::shared_ptr<const SubtitleLoader>>& loaders,
                       const Foundation::String& folder, const Foundation::String& baseName,
                       const Foundation::String& extension, Foundation::List<SubtitleReference>& references);

} // namespace Ombrik::Talveen::Subtitles
