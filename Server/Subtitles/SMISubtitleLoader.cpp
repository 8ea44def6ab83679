/*
 * Turns SAMI files into subtitle data in two steps that share no state. Listing a file parses it
 * to find its language entries and builds one reference for each; loading parses it again,
 * narrowed to the class that the chosen reference carries. The loader property "class" is the link
 * between the two steps, so both must use the same key.
 */
#include "Server/Subtitles/SMISubtitleLoader.h"

#include "Server/Subtitles/SMILoader.h"

namespace Ombrik::Talveen::Subtitles {

Foundation::List<SubtitleReference> SMISubtitleLoader::referencesForFile(const Foundation::String& path) const
{
    Foundation::List<SubtitleReference> references;
    const Foundation::String extension = extensionOf(path);
    if (extension != "smi" && extension != "sami")
        return references;
    SMILoader loader(true);
    loader.parseFile(path, Foundation::String());
    Foundation::List<SMILoader::LanguageEntry> entries = loader.languageEntries();
    // A file without language entries still gets one reference, built from a default entry;
    // otherwise the list would come back empty.
    if (entries.isEmpty())
        entries.append(SMILoader::LanguageEntry());
    for (const SMILoader::LanguageEntry& entry : entries)
    {
        SubtitleReference reference = referenceTo(path, kMimeType);
        reference.setLanguageCode(entry.languageCode);
        reference.setLanguageName(entry.languageName);
        if (!entry.className.isEmpty())
            reference.setLoaderProperty("class", entry.className);
        references.append(reference);
    }
    return references;
}

bool SMISubtitleLoader::canLoad(const SubtitleReference& reference) const
{
    return reference.getType() == SubtitleReference::ExternalFile && reference.getMimeType() == kMimeType;
}

Foundation::AutoPtr<SubtitleData> SMISubtitleLoader::load(const SubtitleReference& reference,
                                                          const Foundation::String& encoding) const
{
    SMILoader loader(false);
    const Foundation::Map<Foundation::String, Foundation::String> properties = reference.getLoaderProperties();
    const auto found = properties->find("class");
    // Without the property no filter is set, as for references whose entry had no class name.
    if (found != properties->end())
        loader.setClassFilter(found->second);
    loader.parseFile(reference.getPath(), encoding);
    Foundation::AutoPtr<SubtitleData> data(new SubtitleData(AttributedText::kMediaType));
    for (GstBuffer* buffer : loader.takeCues())
        data->addBuffer(buffer);
    data->finish();
    return data;
}

} // namespace Ombrik::Talveen::Subtitles
