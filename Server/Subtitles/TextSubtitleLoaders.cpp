/*
 * Finds and loads subtitle files of three formats. For a path, referencesForFile offers a
 * reference when the file fits the format; canLoad recognizes such a reference by its kind and
 * MIME type, and load reads the text, runs the format's parser and finishes the result. SRT and
 * ASS files are judged by extension alone, while MicroDVD also looks at the content.
 */
#include "Server/Subtitles/ASSSubtitleLoader.h"
#include "Server/Subtitles/AssSubtitleParser.h"
#include "Server/Subtitles/CharsetDetectorImpl.h"
#include "Server/Subtitles/MicroDVDSubtitleLoader.h"
#include "Server/Subtitles/SrtSubtitleLoader.h"
#include "Server/Subtitles/SrtSubtitleParser.h"

namespace Ombrik::Talveen::Subtitles {

namespace {

// The MIME type alone is not enough: an embedded stream of the same format is refused, because
// load reads from the reference's path. A default reference, with type -1, is refused as well.
bool acceptsReference(const SubtitleReference& reference, const char* mimeType)
{
    return reference.getType() == SubtitleReference::ExternalFile && reference.getMimeType() == mimeType;
}

// The load methods pass their parser's result through here, so callers get it after finish has
// run. The MicroDVD probe goes without, as it needs just the buffer count.
Foundation::AutoPtr<SubtitleData> finished(Foundation::AutoPtr<SubtitleData> data)
{
    data->finish();
    return data;
}

} // namespace

Foundation::List<SubtitleReference> SrtSubtitleLoader::referencesForFile(const Foundation::String& path) const
{
    Foundation::List<SubtitleReference> references;
    if (extensionOf(path) == "srt")
        references.append(referenceTo(path, kMimeType));
    return references;
}

bool SrtSubtitleLoader::canLoad(const SubtitleReference& reference) const
{
    return acceptsReference(reference, kMimeType);
}

Foundation::AutoPtr<SubtitleData> SrtSubtitleLoader::load(const SubtitleReference& reference,
                                                          const Foundation::String& encoding) const
{
    return finished(parseSrtSubtitles(readText(reference.getPath(), encoding)));
}

Foundation::List<SubtitleReference> MicroDVDSubtitleLoader::referencesForFile(const Foundation::String& path) const
{
    Foundation::List<SubtitleReference> references;
    if (extensionOf(path) != "sub")
        return references;
    // No caller supplies an encoding here, so it is detected from the file. Detection and reading
    // get the same limit, which keeps the probe from taking in a large file whole.
    const Foundation::String encoding = CharsetDetectorImpl::detect(path, kProbeLimit);
    const Foundation::String text = Foundation::String::fromFile(path, encoding, kProbeLimit);
    // The extension does not settle the format: without at least one parsed buffer the list stays
    // empty.
    if (parseMicroDVDSubtitles(text, 3)->bufferCount() > 0)
        references.append(referenceTo(path, kMimeType));
    return references;
}

bool MicroDVDSubtitleLoader::canLoad(const SubtitleReference& reference) const
{
    return acceptsReference(reference, kMimeType);
}

Foundation::AutoPtr<SubtitleData> MicroDVDSubtitleLoader::load(const SubtitleReference& reference,
                                                               const Foundation::String& encoding) const
{
    return finished(parseMicroDVDSubtitles(readText(reference.getPath(), encoding), -1));
}

Foundation::List<SubtitleReference> ASSSubtitleLoader::referencesForFile(const Foundation::String& path) const
{
    Foundation::List<SubtitleReference> references;
    const Foundation::String extension = extensionOf(path);
    if (extension == "ass" || extension == "ssa")
        references.append(referenceTo(path, kMimeType));
    return references;
}

bool ASSSubtitleLoader::canLoad(const SubtitleReference& reference) const
{
    return acceptsReference(reference, kMimeType);
}

Foundation::AutoPtr<SubtitleData> ASSSubtitleLoader::load(const SubtitleReference& reference,
                                                          const Foundation::String& encoding) const
{
    return finished(parseAssSubtitles(readText(reference.getPath(), encoding)));
}

} // namespace Ombrik::Talveen::Subtitles
