#pragma once

#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>
#include <Poco/SharedLibrary.h>

#include <string>
#include <vector>

namespace VLC {

// Finds an installed libvlc 2.x and its libvlccore: both in one of the system's library folders,
// the core library with the soname of a 2.0, 2.1 or 2.2 release. False when there is none.
// Neither the working folder nor a path from the environment is ever searched.
bool findLibraries(Ombrik::Foundation::String& libvlcPath, Ombrik::Foundation::String& libvlccorePath);

// The folders findLibraries searches, in order.
std::vector<std::string> libraryFolders();
// Replaces the searched folders (tests with stand-in libraries); an empty list restores the
// system's folders.
void setLibraryFoldersForTesting(const std::vector<std::string>& folders);

// Loads the libvlc libraries once for all their users and unloads them after the last one.
class SharedLibraryManager
{
public:
    static SharedLibraryManager& getInstance();

    // True when the libraries are loaded after the call; each true result needs one release.
    bool retain();
    // Throws Poco::IllegalStateException when nothing is retained.
    void release();
    // The loaded libvlc and libvlccore; throw Poco::IllegalStateException when nothing is retained.
    Poco::SharedLibrary& getLibrary();
    Poco::SharedLibrary& getCoreLibrary();

    // Whether the last load failed because the libraries are built for another architecture.
    bool wrongArchitecture();

private:
    SharedLibraryManager() = default;

    Poco::FastMutex mutex;
    Poco::SharedLibrary libvlc;
    Poco::SharedLibrary libvlccore;
    int usageCount = 0;
    bool isWrongArchitecture = false;
};

} // namespace VLC
