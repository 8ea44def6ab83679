#pragma once

#include "Server/Foundation/FileInfo.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/String.h"

#include <memory>

namespace Ombrik::Foundation {

// Reads file and folder information. Errors are Poco's file exceptions for the path
// concerned (a missing path gives Poco::FileNotFoundException). Thread-safe and stateless.
class FileInfoProvider
{
public:
    // Option bits of getFileInfo and listDirectory.
    enum Options
    {
        // For a symbolic link, read its target into linkTarget.
        ResolveLinks = 1,
        // For a shortcut, read its target into shortcutTarget.
        ResolveShortcuts = 2,
    };

    virtual ~FileInfoProvider() = default;

    virtual FileInfo getFileInfo(const String& path, int options) = 0;
    // The entries of the folder without "." and "..", in the order the file system gives
    // them, each with the folder, one '/' and its name as path.
    virtual Pick<List<FileInfo>> listDirectory(const String& path, int options) = 0;

    // The provider of the process.
    static FileInfoProvider& instance();

    // listDirectory through the calling thread's listing cache. The cache is used when
    // useCache is set, the thread is a Poco::Thread and a ListingCacheScope is open on it;
    // then a listing of the same path string made earlier in that scope is returned again
    // (the options are not compared). A failing listing stores nothing.
    static List<FileInfo> listDirectoryCached(FileInfoProvider& provider, const String& path, int options,
                                              bool useCache);
    // The same listing without a copy. While it stays in the cache, every call for the path
    // returns the same object, so what a caller derives from it can be kept beside a weak
    // reference and reused for as long as that reference holds.
    static std::shared_ptr<const List<FileInfo>> listDirectoryShared(FileInfoProvider& provider, const String& path,
                                                                     int options, bool useCache);
    // Whether listings asked for with useCache are cached on the calling thread now.
    static bool isListingCached();

    // One pass over a folder tree on a pool thread, such as one load or one poll: while the
    // scope lives, cached listings are reused; when the outermost scope of the thread ends,
    // the thread's cache is emptied, so a long-lived thread never serves a listing from an
    // earlier pass.
    class ListingCacheScope
    {
    public:
        ListingCacheScope();
        ~ListingCacheScope();
        ListingCacheScope(const ListingCacheScope&) = delete;
        ListingCacheScope& operator=(const ListingCacheScope&) = delete;

    private:
        bool m_active;
    };
};

} // namespace Ombrik::Foundation
