#pragma once

#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"
#include "Server/Subtitles/SubtitleLoader.h"
#include "Server/Subtitles/SubtitleReference.h"

namespace Ombrik::Talveen::Subtitles {

// Appends the references that the loaders make of the entries of folder whose lower-cased
// names begin with the lower-cased base name and do not end with the lower-cased extension;
// nothing when the folder does not exist, cannot be read or is not a folder.
void findSubtitleFiles(const Foundation::List<const SubtitleLoader*>& loaders, const Foundation::String& folder,
                       const Foundation::String& baseName, const Foundation::String& extension,
                       Foundation::List<SubtitleReference>& references);

// The references of the subtitle files of a video: those of findSubtitleFiles over the
// video's folder and its "sub", "subs", "subtitle" and "subtitles" folders, with every
// process-wide loader.
Foundation::List<SubtitleReference> subtitleFilesOf(const Foundation::String& videoPath);

// Whether the reference names one of those files: the only external files a request may
// have loaded.
bool isSubtitleFileOf(const Foundation::String& videoPath, const SubtitleReference& reference);

} // namespace Ombrik::Talveen::Subtitles
