#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/MediaInfo/Indexer.h"

#include <sys/types.h>

#include <set>
#include <utility>

namespace Ombrik::Talveen::Model {

// Keeps the media-information store up to date for the music files of shared folders: a new
// or changed music file is read through the audio tag import and stored under its key; the
// keys of files that vanished are removed. A run holds the store's connection, and with it
// the store's lock, from start to end.
class MusicIndexer : public Indexer
{
public:
    OMBRIK_DECLARE_LOGGER();

    // "MusicIndexer"
    Foundation::String getIdentifier() const override;
    // "Music Indexer"
    Foundation::String getDisplayName() const override;
    // Every share in list order; a Poco::Exception ends that share's run and is logged.
    void index(IndexingProgress& progress, Foundation::List<Foundation::AutoPtr<Share>> shares) override;
    // One folder, then its sub-folders depth-first.
    void indexFolder(IndexingProgress& progress, const Foundation::String& folder);

    // Whether a file-name extension (in any case) is one of the indexed music kinds.
    static bool isMusicFile(const Foundation::String& extension);

private:
    // Folders by device and inode: a folder reached again, through a symbolic link to itself or
    // to a parent, is not indexed a second time in the same run.
    using VisitedFolders = std::set<std::pair<dev_t, ino_t>>;
    void indexFolder(IndexingProgress& progress, const Foundation::String& folder, VisitedFolders& visited);
};

} // namespace Ombrik::Talveen::Model
