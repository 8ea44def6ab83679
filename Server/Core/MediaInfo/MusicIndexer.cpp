/*
 * Walks shared folders and compares each folder's listing with the keys the store holds for that
 * folder. The public entry points start a set of visited folders and hand it to the private
 * indexFolder, which calls itself for sub-folders. There, each file found is struck from the
 * loaded keys, new or changed music files are read and stored, and the keys left over at the end
 * are removed from the store.
 */
#include "Server/Core/MediaInfo/MusicIndexer.h"

#include "Server/Core/Logging/EscapedText.h"
#include "Server/Core/MediaInfo/ImportFactory.h"
#include "Server/Core/MediaInfo/MediaInfoStore.h"
#include "Server/Foundation/FileInfoProvider.h"

#include <Poco/Exception.h>

#include <sys/stat.h>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Model::MusicIndexer, "core.musicIndexer")

namespace Ombrik::Talveen::Model {

namespace {

const Foundation::String& identifier()
{
    static const Foundation::String text("MusicIndexer");
    return text;
}

std::string escaped(const Foundation::String& text)
{
    return Logging::escapeControlCharacters(text.str());
}

// The text after the last "." of a name; empty without one.
Foundation::String extensionOf(const Foundation::String& name)
{
    // "track.old.MP3" gives "MP3", and a name that ends in a dot gives an empty text.
    const auto dot = name.rfind('.');
    return dot == Foundation::String::npos ? Foundation::String() : name.substr(dot + 1);
}

} // namespace

Foundation::String MusicIndexer::getIdentifier() const
{
    return identifier();
}

Foundation::String MusicIndexer::getDisplayName() const
{
    return "Music Indexer";
}

bool MusicIndexer::isMusicFile(const Foundation::String& extension)
{
    const Foundation::String lower = extension.toLowerCase();
    for (const char* kind : {"m4a", "mp3", "ogv", "flac", "fla"})
    {
        if (lower == kind)
            return true;
    }
    return false;
}

void MusicIndexer::index(IndexingProgress& progress, Foundation::List<Foundation::AutoPtr<Share>> shares)
{
    MediaInfoStore& store = MediaInfoStore::instance();
    const Data::DatabaseAccess::Connection connection(&store);
    // One set spans all shares, so a folder that lies within two of them is indexed once.
    VisitedFolders visited;
    for (const Foundation::AutoPtr<Share>& share : shares)
    {
        try
        {
            indexFolder(progress, share->bookmark().resolvedPath(true), visited);
        }
        catch (const Poco::Exception& e)
        {
            // The exception may have come while a file was being read, with its path still set as
            // the current item.
            progress.setCurrentItem(Foundation::String());
            OMBRIK_LOG(Error, "Error occured while trying to index share: %s", escaped(e.displayText()).c_str());
        }
    }
}

void MusicIndexer::indexFolder(IndexingProgress& progress, const Foundation::String& folder)
{
    VisitedFolders visited;
    indexFolder(progress, folder, visited);
}

void MusicIndexer::indexFolder(IndexingProgress& progress, const Foundation::String& folder, VisitedFolders& visited)
{
    struct stat status;
    // The insert reports false for a pair already in the set. A folder whose stat fails is not
    // recorded, and the run goes on to list it.
    if (::stat(folder.c_str(), &status) == 0 && !visited.insert({status.st_dev, status.st_ino}).second)
    {
        OMBRIK_LOG(Debug, "Folder %s was indexed in this run already", escaped(folder).c_str());
        return;
    }

    Foundation::FileInfoProvider& provider = Foundation::FileInfoProvider::instance();
    const Foundation::List<Foundation::FileInfo> entries =
        Foundation::FileInfoProvider::listDirectoryCached(provider, folder, 0, false);
    OMBRIK_LOG(Debug, "Indexing folder %s (%i items)", escaped(folder).c_str(), int(entries.size()));

    MediaInfoStore& store = MediaInfoStore::instance();
    Foundation::List<MediaInfoStore::Key> stored(store.loadKeysForDirectory("FS", folder));
    Foundation::List<Foundation::String> subFolders;
    for (const Foundation::FileInfo& entry : entries)
    {
        if (entry.isDirectory())
        {
            subFolders.append(entry.path());
            continue;
        }
        const MediaInfoStore::Key key(entry);
        auto match = stored->begin();
        // Time and size stay out of this search, so that a changed file still finds its old key;
        // they are compared afterwards.
        while (match != stored->end()
               && !(match->getCategory() == key.getCategory() && match->getDirectory() == key.getDirectory()
                    && match->getName() == key.getName()))
            ++match;
        const bool changed = match == stored->end() || match->getLastModified() != key.getLastModified()
            || match->getSize() != key.getSize();
        // A changed file of another kind is not read, but its key is struck from the list below
        // all the same, so its stored record stays.
        if (changed && isMusicFile(extensionOf(entry.name())))
        {
            OMBRIK_LOG(Info, "Reindexing item %s", escaped(entry.path()).c_str());
            progress.setCurrentItem(entry.path());
            const Foundation::AutoPtr<MediaInfo> mediaInfo =
                ImportFactory::instance().createMediaInfo(entry.path(), false);
            // When the import gives no record, this passes null, just as the removal of vanished
            // files does below.
            store.storeMediaInfo(key, mediaInfo);
            progress.setCurrentItem(Foundation::String());
        }
        // This comes after the last use of match, which the erase invalidates.
        if (match != stored->end())
            stored->erase(match);
    }

    for (const MediaInfoStore::Key& gone : stored)
    {
        OMBRIK_LOG(Info, "File %s%s no longer exists, removing from index", escaped(gone.getDirectory()).c_str(),
                   escaped(gone.getName()).c_str());
        store.storeMediaInfo(gone, nullptr);
    }

    for (const Foundation::String& subFolder : subFolders)
        indexFolder(progress, subFolder, visited);
}

} // namespace Ombrik::Talveen::Model
