/*
 * Finds the subtitle files that lie beside a video and answers whether a reference names one of
 * them. subtitleFilesOf splits the video's path and runs findSubtitleFiles over each candidate
 * folder, which filters the listing by name and lets the loaders turn the names that are left into
 * references. isSubtitleFileOf builds that whole list anew on each call and looks for a match.
 * Nothing is kept here between calls; repeated listings are spared only by the thread's listing
 * cache.
 */
#include "Server/Subtitles/SubtitleFiles.h"

#include "Server/Foundation/FileInfoProvider.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace Ombrik::Talveen::Subtitles {

// Entries are the outer loop and loaders the inner one, so the references of one file stay
// together, in loader order. A file that several loaders accept yields references from each of
// them.
void findSubtitleFiles(const Foundation::List<const SubtitleLoader*>& loaders, const Foundation::String& folder,
                       const Foundation::String& baseName, const Foundation::String& extension,
                       Foundation::List<SubtitleReference>& references)
{
    struct stat status;
    if (loaders.isEmpty() || ::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return;
    // Through the thread's listing cache: a load of a folder of videos lists each of their
    // folders once, not once per video.
    Foundation::List<Foundation::FileInfo> entries;
    try
    {
        entries = Foundation::FileInfoProvider::listDirectoryCached(Foundation::FileInfoProvider::instance(), folder, 0,
                                                                    true);
    }
    catch (const Poco::Exception&)
    {
        // A folder that vanished or became unreadable after the stat counts as empty; references
        // already appended from earlier folders stay.
        return;
    }
    const std::string base = baseName.toLowerCaseAscii().str();
    const std::string ending = extension.toLowerCaseAscii().str();
    std::string prefix = folder.str();
    if (prefix.empty() || prefix.back() != '/')
        prefix += '/';
    std::vector<std::string> names;
    for (const Foundation::FileInfo& entry : entries)
    {
        const std::string& path = entry.path().str();
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the
        // name.
        const std::string name = path.substr(path.rfind('/') + 1);
        const std::string lower = Foundation::String(name).toLowerCaseAscii().str();
        // Searching from position 0 only makes this a prefix test: "movie" accepts "movie.en.srt"
        // but also "movie2.srt".
        if (lower.rfind(base, 0) != 0)
            continue;
        // Keeps the video itself out. An empty ending would match every name, hence the first
        // condition.
        if (!ending.empty() && lower.size() >= ending.size() && lower.compare(lower.size() - ending.size(), ending.size(), ending) == 0)
            continue;
        // The name keeps its own case, because the path built from it must open the file on a
        // case-sensitive file system.
        names.push_back(name);
    }
    for (const std::string& name : names)
        for (const SubtitleLoader* loader : loaders)
        {
            for (const SubtitleReference& reference : loader->referencesForFile(prefix + name))
                references.append(reference);
        }
}

Foundation::List<SubtitleReference> subtitleFilesOf(const Foundation::String& videoPath)
{
    const Poco::Path path(videoPath.str());
    const Foundation::String folder = path.parent().toString();
    const Foundation::String baseName = path.getBaseName();
    const Foundation::String extension = path.getExtension();
    const Foundation::List<const SubtitleLoader*> loaders = subtitleLoaders();
    Foundation::List<SubtitleReference> references;
    // The order of this list sets the order of the references; folders that do not exist are
    // passed over by the stat.
    for (const char* sub : {"", "sub", "subs", "subtitle", "subtitles"})
        findSubtitleFiles(loaders, Foundation::String(folder.str() + sub), baseName, extension, references);
    return references;
}

bool isSubtitleFileOf(const Foundation::String& videoPath, const SubtitleReference& reference)
{
    if (reference.getType() != SubtitleReference::ExternalFile)
        return false;
    for (const SubtitleReference& found : subtitleFilesOf(videoPath))
    {
        // Paths are compared as they are spelled, without normalising, so the reference must carry
        // the path as subtitleFilesOf builds it. Language and name play no part.
        if (found.getPath() == reference.getPath() && found.getMimeType() == reference.getMimeType())
            return true;
    }
    return false;
}

} // namespace Ombrik::Talveen::Subtitles
