#pragma once

#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Foundation/String.h"

#include <Poco/Timestamp.h>
#include <Poco/Types.h>

namespace Ombrik::Talveen::Apple {

// The folder where the user's music-library application keeps its music: the top-level
// "Music Folder" of the library's XML property list, read again only when the file's size or
// modification time changed. Without a library file (the locator knows none) the folder is
// empty and the file system is never consulted. Calls must not overlap.
class MusicLibraryReader
{
public:
    // The process's reader over the locator's first candidate.
    static MusicLibraryReader& instance();

    // The locator's first candidate, or no library without one.
    explicit MusicLibraryReader(Foundation::FileInfoProvider& provider);
    // A reader over a given library file.
    MusicLibraryReader(const Foundation::String& libraryPath, Foundation::FileInfoProvider& provider);
    MusicLibraryReader(const MusicLibraryReader&) = delete;
    MusicLibraryReader& operator=(const MusicLibraryReader&) = delete;

    // Refreshes and returns the folder, empty when none is known. The file-information and
    // property-list errors propagate; the check is then repeated by the next call.
    Foundation::String musicFolder();

    const Foundation::String& getLibraryPath() const { return libraryPath; }
    // How often the library file was parsed.
    int getReadCount() const { return readCount; }
    // Test hook: the folder as if an earlier read had found it.
    void setMusicFolderForTesting(const Foundation::String& folder) { currentFolder = folder; }

private:
    void refresh();
    void read();

    Foundation::FileInfoProvider& provider;
    Foundation::String libraryPath;
    Foundation::String currentFolder;
    Poco::Int64 fileSize = -1;
    Poco::Timestamp modified;
    int readCount = 0;
};

} // namespace Ombrik::Talveen::Apple
