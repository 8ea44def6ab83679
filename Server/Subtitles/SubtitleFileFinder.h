#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/FileInfo.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"
#include "Server/Subtitles/SubtitleLoader.h"
#include "Server/Subtitles/SubtitleReference.h"

namespace Ombrik::Talveen::Subtitles {

// Finds the subtitle files of a video: the files of its folder and of the folder's "sub",
// "subs", "subtitle" and "subtitles" folders whose names begin with the video's name, as the
// loaders read them, with a language taken from the rest of the name when the loader gives
// none. Folders are listed through the calling thread's listing cache, so the analyses of one
// load list each folder once. Stateless; any thread may use it.
class SubtitleFileFinder
{
public:
    OMBRIK_DECLARE_LOGGER();

    // The process-wide finder, made on first use; after its release at exit this throws
    // Poco::NotFoundException "Singleton has already been released!".
    static SubtitleFileFinder& instance();

    // The references of every subtitle file of the video, in folder, listing, loader and
    // class order; empty when there is none. A file whose reading fails is logged and left
    // out, never failing the call.
    Foundation::List<SubtitleReference> findSubtitleFiles(const Foundation::String& videoPath) const;
    // The same with these loaders in place of the process-wide ones.
    Foundation::List<SubtitleReference> findSubtitleFiles(const Foundation::String& videoPath,
                                                          const Foundation::List<const SubtitleLoader*>& loaders) const;

    // Sets the reference's language from the subtitle's base name past the video's base name:
    // from its first letter on, a code of the language table, else a language name; none
    // when nothing is left, no letter follows or the rest is not UTF-8.
    static void languageFromFileName(const Foundation::String& subtitleBaseName, const Foundation::String& videoBaseName,
                                     SubtitleReference& reference);

private:
    // Bit n is set when the folder's listing holds an entry named after the n-th sub-folder
    // ("sub", "subs", "subtitle", "subtitles"); -1 when that is not known from a cached listing.
    int findSubtitleFilesInFolder(const Foundation::String& folder, const Foundation::String& baseName,
                                  const Foundation::String& extension,
                                  const Foundation::List<const SubtitleLoader*>& loaders,
                                  Foundation::List<SubtitleReference>& result) const;
    void addReferencesForFile(const Foundation::String& path, const Foundation::String& baseName,
                              const Foundation::List<const SubtitleLoader*>& loaders,
                              Foundation::List<SubtitleReference>& result) const;
};

// Whether the reference names one of the video's subtitle files: the only external files a
// request may have loaded.
bool isSubtitleFileOf(const Foundation::String& videoPath, const SubtitleReference& reference);

} // namespace Ombrik::Talveen::Subtitles
