/*
 * Finds the music folder by parsing the library's property list and keeps the result between
 * calls. Each request compares the file's size and modification time with the stored pair and
 * parses again only on a difference. A small parser tree picks out one top-level key, and the
 * other entries are skipped.
 */
#include "Server/Core/Apple/MusicLibraryReader.h"

#include "Server/Core/Apple/MusicLibraryLocator.h"
#include "Server/Core/Apple/PropertyListFile.h"
#include "Server/Core/Apple/SimpleDictionaryParser.h"
#include "Server/Core/Apple/SimpleStringParser.h"
#include "Server/Foundation/Bookmark.h"

namespace Ombrik::Talveen::Apple {

namespace {

Foundation::String firstCandidate()
{
    const Foundation::List<Foundation::String> candidates(MusicLibraryLocator::instance().candidatePaths());
    return candidates.isEmpty() ? Foundation::String() : *candidates.begin();
}

} // namespace

MusicLibraryReader& MusicLibraryReader::instance()
{
    // A function-local static is made once, under the compiler's guard.
    static MusicLibraryReader reader(Foundation::FileInfoProvider::instance());
    return reader;
}

MusicLibraryReader::MusicLibraryReader(Foundation::FileInfoProvider& provider)
    : MusicLibraryReader(firstCandidate(), provider)
{
}

MusicLibraryReader::MusicLibraryReader(const Foundation::String& libraryPath, Foundation::FileInfoProvider& provider)
    : provider(provider), libraryPath(libraryPath)
{
}

Foundation::String MusicLibraryReader::musicFolder()
{
    refresh();
    return currentFolder;
}

void MusicLibraryReader::refresh()
{
    if (libraryPath.isEmpty())
        return;
    const Foundation::FileInfo file = provider.getFileInfo(libraryPath, 3);
    // The stored size starts at -1, which no existing file has, so the first check leads to a
    // read.
    if (file.size() != fileSize || file.modified() != modified)
        read();
    // Stored only after read() returns; if parsing throws, the old pair stays and the next call
    // tries again.
    fileSize = file.size();
    modified = file.modified();
}

void MusicLibraryReader::read()
{
    // Counts attempts, including those that throw below.
    ++readCount;
    const Foundation::AutoPtr<SimpleStringParser> folderParser(new SimpleStringParser(Foundation::String()));
    const Foundation::AutoPtr<SimpleDictionaryParser> root(new SimpleDictionaryParser);
    root->addParser("Music Folder", folderParser);
    parsePropertyListFile(libraryPath, root);
    // When no value arrived, the folder from an earlier read stays in place.
    if (folderParser->hasValue())
        currentFolder = Foundation::Bookmark::fromData(folderParser->getValue(), Foundation::String()).resolvedPath(true);
}

} // namespace Ombrik::Talveen::Apple
