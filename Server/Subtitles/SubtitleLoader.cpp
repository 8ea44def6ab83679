/*
 * Holds the process-wide list of subtitle loaders and loads a reference with the first of them
 * that delivers data. The list is filled under a mutex on first use and handed out by value, so
 * callers walk it without the lock. The static helpers of SubtitleLoader give the loaders a common
 * way to judge a file by its extension, build its reference and read its text.
 */
#include "Server/Subtitles/SubtitleLoader.h"

#include "Server/Subtitles/ASSSubtitleLoader.h"
#include "Server/Subtitles/CharsetDetectorImpl.h"
#include "Server/Subtitles/MicroDVDSubtitleLoader.h"
#include "Server/Subtitles/SMISubtitleLoader.h"
#include "Server/Subtitles/SrtSubtitleLoader.h"

#include <Poco/Mutex.h>

namespace Ombrik::Talveen::Subtitles {

namespace {

// Guards loaders, both while it is filled and while it is copied for a caller.
Poco::Mutex loadersMutex;
Foundation::List<const SubtitleLoader*> loaders;

} // namespace

Foundation::String SubtitleLoader::extensionOf(const Foundation::String& path)
{
    const std::string& text = path.str();
    const std::size_t slash = text.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = text.rfind('.');
    // A dot before the name belongs to a folder: in "/a.b/movie" the dot is at 2 and the name
    // starts at 5, so there is no extension.
    if (dot == std::string::npos || dot < nameStart)
        return Foundation::String();
    return Foundation::String(text.substr(dot + 1)).toLowerCase();
}

SubtitleReference SubtitleLoader::referenceTo(const Foundation::String& path, const char* mimeType)
{
    SubtitleReference reference;
    reference.setType(SubtitleReference::ExternalFile);
    reference.setMimeType(mimeType);
    reference.setPath(path);
    return reference;
}

Foundation::String SubtitleLoader::readText(const Foundation::String& path, const Foundation::String& encoding)
{
    // Detection gets the same limit as the read below, so it judges no more than the part that is
    // converted.
    const Foundation::String name = encoding.isEmpty() ? CharsetDetectorImpl::detect(path, kTextLimit) : encoding;
    Foundation::String text = Foundation::String::fromFile(path, name, kTextLimit);
    if (text.startsWith("\xEF\xBB\xBF"))
        return text.substr(3);
    return text;
}

Foundation::List<const SubtitleLoader*> subtitleLoaders()
{
    Poco::Mutex::ScopedLock lock(loadersMutex);
    // Also true after the test reset; the function-local statics are built only once, so a refill
    // appends the same four pointers.
    if (loaders.isEmpty())
    {
        // Stateless, and kept for the life of the process.
        static const SrtSubtitleLoader srt;
        static const MicroDVDSubtitleLoader microDVD;
        static const ASSSubtitleLoader ass;
        static const SMISubtitleLoader sami;
        loaders.append(&srt);
        loaders.append(&microDVD);
        loaders.append(&ass);
        loaders.append(&sami);
    }
    return loaders;
}

void resetSubtitleLoadersForTesting()
{
    Poco::Mutex::ScopedLock lock(loadersMutex);
    loaders->clear();
}

Foundation::AutoPtr<SubtitleData> loadSubtitleData(const SubtitleReference& reference, const Foundation::String& encoding)
{
    for (const SubtitleLoader* loader : subtitleLoaders())
    {
        if (!loader->canLoad(reference))
            continue;
        // Accepting a reference is not enough: a loader that returns null passes the turn to the
        // next one that accepts it.
        Foundation::AutoPtr<SubtitleData> data = loader->load(reference, encoding);
        if (data)
            return data;
    }
    return Foundation::AutoPtr<SubtitleData>();
}

} // namespace Ombrik::Talveen::Subtitles
