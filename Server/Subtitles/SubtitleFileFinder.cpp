#include "Server/Subtitles/SubtitleFileFinder.h"

#include "Server/Core/Logging/EscapedText.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Subtitles/Language.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <glib.h>
#include <sys/stat.h>

#include <exception>
#include <string>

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

Foundation::List<SubtitleReference> SubtitleFileFinder::findSubtitleFiles(
    const String& videoPath, const Foundation::List<const SubtitleLoader*>& loaders) const
{
    Foundation::List<SubtitleReference> result;
    const Poco::Path path(videoPath.str());
    const String folder = path.parent().toString();
    const String baseName = path.getBaseName();
    const String extension = path.getExtension();
    for (const char* sub : {"", "sub", "subs", "subtitle", "subtitles"})
        findSubtitleFilesInFolder(String(folder.str() + sub), baseName, extension, loaders, result);
    return result;
}

void SubtitleFileFinder::findSubtitleFilesInFolder(const String& folder, const String& baseName,
                                                   const String& extension,
                                                   const Foundation::List<const SubtitleLoader*>& loaders,
                                                   Foundation::List<SubtitleReference>& result) const
{
    struct stat status;
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return;
    Foundation::List<Foundation::FileInfo> entries;
    try
    {
        entries = Foundation::FileInfoProvider::listDirectoryCached(Foundation::FileInfoProvider::instance(), folder, 0,
                                                                    true);
    }
    catch (const Poco::Exception& exc)
    {
        OMBRIK_LOG(Warning, "Cannot list %s for subtitle files: %s", escaped(folder.str()).c_str(),
                   escaped(exc.displayText()).c_str());
        return;
    }
    const std::string base = lowerCase(baseName.str());
    const std::string ending = lowerCase(extension.str());
    for (const Foundation::FileInfo& entry : entries)
    {
        // Only regular files: opening a named pipe or a device would block or never end.
        if (entry.isDirectory() || entry.isDevice())
            continue;
        const std::string& entryPath = entry.path().str();
        const std::string name = lowerCase(entryPath.substr(entryPath.rfind('/') + 1));
        if (name.compare(0, base.size(), base) != 0 || name.size() < base.size())
            continue;
        // The video itself, and every name ending like it.
        if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
            continue;
        addReferencesForFile(entry.path(), baseName, loaders, result);
    }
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
