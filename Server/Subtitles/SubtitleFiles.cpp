#include "Server/Subtitles/SubtitleFiles.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

namespace Ombrik::Talveen::Subtitles {

std::vector<std::shared_ptr<const SubtitleLoader>>& SubtitleLoaders::list()
{
    static std::vector<std::shared_ptr<const SubtitleLoader>> loaders;
    return loaders;
}

void findSubtitleFiles(const std::vector<std::shared_ptr<const SubtitleLoader>>& loaders,
                       const Foundation::String& folder, const Foundation::String& baseName,
                       const Foundation::String& extension, Foundation::List<SubtitleReference>& references)
{
    struct stat status;
    if (loaders.empty() || ::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return;
    DIR* directory = ::opendir(folder.c_str());
    if (!directory)
        return;
    const std::string base = baseName.toLowerCaseAscii().str();
    const std::string ending = extension.toLowerCaseAscii().str();
    std::string prefix = folder.str();
    if (prefix.empty() || prefix.back() != '/')
        prefix += '/';
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory))
    {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string lower = Foundation::String(name).toLowerCaseAscii().str();
        if (lower.rfind(base, 0) != 0)
            continue;
        if (!ending.empty() && lower.size() >= ending.size() && lower.compare(lower.size() - ending.size(), ending.size(), ending) == 0)
            continue;
        names.push_back(name);
    }
    ::closedir(directory);
    for (const std::string& name : names)
        for (const auto& loader : loaders)
            loader->makeReferences(prefix + name, references);
}

} // namespace Ombrik::Talveen::Subtitles
