#include "Server/Subtitles/SubtitleFileFinder.h"

#include "Server/Core/Logging/EscapedText.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Foundation/PathParts.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Subtitles/Language.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Subtitles::SubtitleFileFinder, "subtitleFileFinder")

namespace Ombrik::Talveen::Subtitles {

using Foundation::String;

namespace {

Foundation::SingletonHolder<SubtitleFileFinder> finderHolder;

// Unicode lower case, without the decoding for the usual all-ASCII names.
std::string lowerCase(const std::string& text)
{
    for (const char c : text)
    {
        if (static_cast<unsigned char>(c) >= 0x80)
            return String(text).toLowerCase().str();
    }
    return String(text).toLowerCaseAscii().str();
}

std::string escaped(const std::string& text)
{
    return Logging::escapeControlCharacters(text);
}

} // namespace

SubtitleFileFinder& SubtitleFileFinder::instance()
{
    return *finderHolder.get();
}

Foundation::List<SubtitleReference> SubtitleFileFinder::findSubtitleFiles(const String& videoPath) const
{
    return findSubtitleFiles(videoPath, subtitleLoaders());
}

namespace {

const char* const kSubFolders[] = {"sub", "subs", "subtitle", "subtitles"};

// What the finder derives from one cached listing of a folder, kept on the thread for as long
// as the listing stays in the thread's listing cache: a load that looks for the subtitle files
// of every video of a folder then lowers each name once and finds a video's files by a binary
// search, instead of copying and scanning the whole listing per video.
struct FolderIndex
{
    String folder;
    std::weak_ptr<const Foundation::List<Foundation::FileInfo>> listing;
    // The entries that are neither folders nor devices, in listing order.
    std::vector<const Foundation::FileInfo*> files;
    // The lower-cased name of each of those files and its position in files, sorted.
    std::vector<std::pair<std::string, std::size_t>> byName;
    // Whether the listing holds an entry of each name of kSubFolders.
    bool hasSubFolder[std::size(kSubFolders)] = {};
};

// The indexes of the folders that the thread looked at last; they hold no listing alive.
constexpr std::size_t kKeptIndexes = 8;
thread_local std::vector<std::unique_ptr<FolderIndex>> threadIndexes;

const FolderIndex* keptIndex(const String& folder)
{
    for (const std::unique_ptr<FolderIndex>& index : threadIndexes)
        if (index->folder == folder && !index->listing.expired())
            return index.get();
    return nullptr;
}

const FolderIndex& keepIndex(const String& folder,
                             const std::shared_ptr<const Foundation::List<Foundation::FileInfo>>& listing)
{
    auto index = std::make_unique<FolderIndex>();
    index->folder = folder;
    index->listing = listing;
    for (const Foundation::FileInfo& entry : *listing)
    {
        const std::string& entryPath = entry.path().str();
        const std::string name = entryPath.substr(entryPath.rfind('/') + 1);
        for (std::size_t sub = 0; sub < std::size(kSubFolders); ++sub)
            index->hasSubFolder[sub] = index->hasSubFolder[sub] || name == kSubFolders[sub];
        if (entry.isDirectory() || entry.isDevice())
            continue;
        index->byName.emplace_back(lowerCase(name), index->files.size());
        index->files.push_back(&entry);
    }
    std::sort(index->byName.begin(), index->byName.end());
    std::erase_if(threadIndexes, [&](const std::unique_ptr<FolderIndex>& kept) {
        return kept->listing.expired() || kept->folder == folder;
    });
    if (threadIndexes.size() >= kKeptIndexes)
        threadIndexes.erase(threadIndexes.begin());
    threadIndexes.push_back(std::move(index));
    return *threadIndexes.back();
}

// Whether a lower-cased entry name is a subtitle candidate of the video: it begins with the
// video's base name and does not end like the video (which also leaves out the video).
bool isCandidate(const std::string& name, const std::string& base, const std::string& ending)
{
    if (name.size() < base.size() || name.compare(0, base.size(), base) != 0)
        return false;
    return !(name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0);
}

} // namespace

Foundation::List<SubtitleReference> SubtitleFileFinder::findSubtitleFiles(
    const String& videoPath, const Foundation::List<const SubtitleLoader*>& loaders) const
{
    Foundation::List<SubtitleReference> result;
    const Foundation::PathParts parts = Foundation::PathParts::of(videoPath.str());
    const String& folder = parts.folder;
    const String& baseName = parts.baseName;
    const String& extension = parts.extension;
    const int subFolders = findSubtitleFilesInFolder(folder, baseName, extension, loaders, result);
    for (std::size_t sub = 0; sub < std::size(kSubFolders); ++sub)
    {
        // A folder that the cached listing of the video's folder does not hold is not there.
        if (subFolders >= 0 && !(subFolders & (1 << sub)))
            continue;
        findSubtitleFilesInFolder(String(folder.str() + kSubFolders[sub]), baseName, extension, loaders, result);
    }
    return result;
}

int SubtitleFileFinder::findSubtitleFilesInFolder(const String& folder, const String& baseName,
                                                  const String& extension,
                                                  const Foundation::List<const SubtitleLoader*>& loaders,
                                                  Foundation::List<SubtitleReference>& result) const
{
    const std::string base = lowerCase(baseName.str());
    const std::string ending = lowerCase(extension.str());
    // A folder indexed earlier in this listing pass was a folder that could be listed.
    const FolderIndex* index = keptIndex(folder);
    std::shared_ptr<const Foundation::List<Foundation::FileInfo>> listing;
    if (!index)
    {
        struct stat status;
        if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
            return -1;
        try
        {
            listing = Foundation::FileInfoProvider::listDirectoryShared(Foundation::FileInfoProvider::instance(),
                                                                        folder, 0, true);
        }
        catch (const Poco::Exception& exc)
        {
            OMBRIK_LOG(Warning, "Cannot list %s for subtitle files: %s", escaped(folder.str()).c_str(),
                       escaped(exc.displayText()).c_str());
            return -1;
        }
        // Outside a listing pass the listing is read afresh each time, so one scan is all it gets.
        if (!Foundation::FileInfoProvider::isListingCached())
        {
            for (const Foundation::FileInfo& entry : *listing)
            {
                // Only regular files: opening a named pipe or a device would block or never end.
                if (entry.isDirectory() || entry.isDevice())
                    continue;
                const std::string& entryPath = entry.path().str();
                if (isCandidate(lowerCase(entryPath.substr(entryPath.rfind('/') + 1)), base, ending))
                    addReferencesForFile(entry.path(), baseName, loaders, result);
            }
            return -1;
        }
        index = &keepIndex(folder, listing);
    }
    std::vector<std::size_t> found;
    for (auto at = std::lower_bound(index->byName.begin(), index->byName.end(), std::make_pair(base, std::size_t(0)));
         at != index->byName.end() && at->first.compare(0, base.size(), base) == 0; ++at)
    {
        if (isCandidate(at->first, base, ending))
            found.push_back(at->second);
    }
    std::sort(found.begin(), found.end());
    int subFolders = 0;
    for (std::size_t sub = 0; sub < std::size(kSubFolders); ++sub)
        subFolders |= index->hasSubFolder[sub] ? 1 << sub : 0;
    // Reading a subtitle file could use the thread's indexes itself; the index may not outlive that.
    std::vector<String> paths;
    for (std::size_t position : found)
        paths.push_back(index->files[position]->path());
    for (const String& candidate : paths)
        addReferencesForFile(candidate, baseName, loaders, result);
    return subFolders;
}

void SubtitleFileFinder::addReferencesForFile(const String& path, const String& baseName,
                                              const Foundation::List<const SubtitleLoader*>& loaders,
                                              Foundation::List<SubtitleReference>& result) const
{
    // One unreadable file costs its own references only, never the video's analysis.
    try
    {
        const String undetermined = Language::forCode(String()).getName();
        for (const SubtitleLoader* loader : loaders)
        {
            Foundation::List<SubtitleReference> references = loader->referencesForFile(path);
            if (references.size() == 1)
            {
                SubtitleReference& reference = references->front();
                if (reference.getLanguageCode().isEmpty() && reference.getLanguageName() == undetermined)
                    languageFromFileName(Poco::Path(reference.getPath().str()).getBaseName(), baseName, reference);
            }
            for (const SubtitleReference& reference : references)
                result.append(reference);
        }
    }
    catch (const Poco::Exception& exc)
    {
        OMBRIK_LOG(Warning, "Cannot read subtitle file %s: %s", escaped(path.str()).c_str(),
                   escaped(exc.displayText()).c_str());
    }
    catch (const std::exception& exc)
    {
        OMBRIK_LOG(Warning, "Cannot read subtitle file %s: %s", escaped(path.str()).c_str(), escaped(exc.what()).c_str());
    }
}

void SubtitleFileFinder::languageFromFileName(const String& subtitleBaseName, const String& videoBaseName,
                                              SubtitleReference& reference)
{
    if (videoBaseName.length() >= subtitleBaseName.length())
        return;
    const std::string rest = subtitleBaseName.str().substr(videoBaseName.length());
    std::string token;
    if (g_utf8_validate(rest.data(), static_cast<gssize>(rest.size()), nullptr))
    {
        for (const char* at = rest.c_str(); *at; at = g_utf8_next_char(at))
        {
            if (g_unichar_isalpha(g_utf8_get_char(at)))
            {
                token = at;
                break;
            }
        }
    }
    if (!Language::forCode(token).isUndefined())
        reference.setLanguageCode(token);
    else
        reference.setLanguageName(token);
}

bool isSubtitleFileOf(const String& videoPath, const SubtitleReference& reference)
{
    if (reference.getType() != SubtitleReference::ExternalFile)
        return false;
    for (const SubtitleReference& found : SubtitleFileFinder::instance().findSubtitleFiles(videoPath))
    {
        if (found.getPath() == reference.getPath() && found.getMimeType() == reference.getMimeType())
            return true;
    }
    return false;
}

} // namespace Ombrik::Talveen::Subtitles
