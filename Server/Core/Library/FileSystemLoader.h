#pragma once

#include "Server/Core/Library/ItemLoader.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Model/MediaInfo.h"
#include "Server/Foundation/FileInfo.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Mutex.h>
#include <Poco/Types.h>

#include <memory>
#include <vector>

namespace Ombrik::Talveen::Model {

// The loader over the shared folders. Its top level holds one folder item per share display
// name; below a share it lists sub-folders and video files, recursively. It keeps no index:
// every load reads the share registry and the file system afresh. Ids carry the share's id
// as "Share" and the path below the share's folder as "RelativePath".
class FileSystemLoader : public ItemLoader
{
public:
    OMBRIK_DECLARE_LOGGER();

    static constexpr const char* kLoaderId = "FileSystemLoader";
    static constexpr const char* kFolderClass = "FileSystemLoader:Folder";
    static constexpr const char* kFileClass = "FileSystemLoader:File";
    static constexpr const char* kVideoFileClass = "FileSystemLoader:VideoFile";

    // Polls the registered watchers once a second and tells each one once when what its
    // load showed has changed. Owned by the loader.
    class ModificationWatching
    {
    public:
        static constexpr Poco::Int64 kPollPeriodMilliseconds = 1000;

        // One registration of a watcher.
        class Watcher
        {
        public:
            enum Kind
            {
                // The share registry's change count grew.
                eShareList = 0,
                // Access was lost, the item's path is gone, or the folder's tag changed.
                eFolder = 1,
                // The item's path exists again.
                eMissing = 2,
                // Access was granted.
                eUnauthorized = 3
            };

            FileSystemLoader* loader = nullptr;
            Kind kind = eFolder;
            Foundation::String userId;
            ItemLoader::ModificationWatcher* watcher = nullptr;
            bool active = true;
            Poco::UInt64 shareListCount = 0;
            ItemId itemId;
            Foundation::String tag;

            // One poll of this registration: notifies and deactivates when it fires.
            void check();

        private:
            void notify();
        };

        explicit ModificationWatching(FileSystemLoader* loader);
        // Waits for a poll in progress; no poll starts afterwards.
        ~ModificationWatching();
        ModificationWatching(const ModificationWatching&) = delete;
        ModificationWatching& operator=(const ModificationWatching&) = delete;

        void watchShareList(const Foundation::String& userId, Poco::UInt64 changeCount,
                            ItemLoader::ModificationWatcher* watcher);
        void watchFolder(const Foundation::String& userId, const ItemId& itemId, const Foundation::String& tag,
                         ItemLoader::ModificationWatcher* watcher);
        void watchForAppearance(const Foundation::String& userId, const ItemId& itemId,
                                ItemLoader::ModificationWatcher* watcher);
        void watchForAccess(const Foundation::String& userId, const ItemId& itemId,
                            ItemLoader::ModificationWatcher* watcher);
        // Destroys every registration of the watcher, then the watcher itself (null: nothing).
        // No notify of it runs once this has returned. Polls call notify on an executor thread
        // with the watching lock held, so notify must not wait for a thread that is inside
        // removeWatcher or a load.
        void removeWatcher(ItemLoader::ModificationWatcher* watcher);

        // The run-loop task of the next poll, -1 when none is pending.
        Poco::Int64 pendingPollTask() const;
        // Tests shorten the period between polls.
        void setPollPeriodForTesting(Poco::Int64 milliseconds);

        // The watching lock and what the run-loop and executor tasks call back into; the
        // tasks keep it alive, so one that runs after the watching is gone finds it detached.
        class PollState;

    private:
        friend class PollState;

        void add(std::unique_ptr<Watcher> registration);
        // Called with the watching lock held.
        void schedulePoll();
        void pollTimerFired();
        void perform();

        Foundation::List<Watcher*> m_watchers;
        FileSystemLoader* m_loader;
        Poco::Int64 m_pendingTask = -1;
        Poco::Int64 m_periodMilliseconds = kPollPeriodMilliseconds;
        Foundation::AutoPtr<PollState> m_state;
    };

    FileSystemLoader();
    ~FileSystemLoader() override;
    FileSystemLoader(const FileSystemLoader&) = delete;
    FileSystemLoader& operator=(const FileSystemLoader&) = delete;

    bool canLoad(const ItemId& itemId) override;
    void load(const ItemId& itemId, const LoadSettings& settings, LoadResult* result,
              ModificationWatcher* watcher) override;
    void removeWatcher(ModificationWatcher* watcher) override;
    bool hasAccess(const ItemId& itemId, const Foundation::String& userId) override;
    // The item's file path below its share's folder, empty when the id cannot name a path
    // inside the share. No access check: clients' ids go through openItemFile.
    Foundation::String getFilePath(const ItemId& itemId) override;
    void cancelLoad(const ItemId& itemId) override;

    static ItemId makeItemId(const Foundation::String& shareId, const Foundation::String& relativePath);

    // The share's folder in its canonical form, ending in "/"; empty for an unknown share.
    Foundation::String shareRootPath(const Foundation::String& shareId);
    Foundation::String shareDisplayName(const Foundation::String& shareId);
    // The path of the id below the root; empty when the root is empty or the relative path
    // would leave it (absolute, a drive, "~", a ".." component, a control character).
    static Foundation::String resolveFilePath(const Foundation::String& root, const ItemId& itemId);
    bool hasShareAccess(const ItemId& itemId, const LoadSettings& settings);
    Foundation::Vector<ItemId> shareItemIds(const ItemId& itemId);

    // Item building. Null when the entry does not become an item.
    Foundation::AutoPtr<Item> itemForPath(const Foundation::String& root, const Foundation::String& shareId,
                                          const Foundation::String& displayName, const Foundation::String& path,
                                          int policy, int imageWidth, int imageQuality, bool read, bool allowHidden);
    Foundation::AutoPtr<Item> itemForFileInfo(const Foundation::String& root, const Foundation::String& shareId,
                                              const Foundation::String& displayName, const Foundation::FileInfo& file,
                                              int policy, int imageWidth, int imageQuality, bool allowHidden,
                                              bool mediaInfoAsText = false);
    static const Foundation::Vector<Foundation::String>& videoExtensions();
    // Whether the name's extension is a video one; says nothing of the entry's type.
    static bool isVideoFile(const Foundation::FileInfo& file);
    // Whether the entry can be the content of a video item: a video name on a regular file,
    // or on a link whose target is one.
    static bool isVideoItemEntry(const Foundation::FileInfo& file);
    // Whether the text holds a control character (below 0x20). Such a relative path is never
    // resolved, so an entry of such a name is never shown either.
    static bool holdsControlCharacter(const Foundation::String& text);
    // Scales the item's preview image to the width (-1 removes it, 0 keeps it).
    static void prepareImageProperty(Item& item, int imageWidth, int imageQuality, const Foundation::String& key);

    // The digest of a listing's folders and video files: 40 lower-case hexadecimal digits.
    static Foundation::String computeChildrenTag(const Foundation::List<Foundation::FileInfo>& listing);

    ModificationWatching& watching() { return *m_watching; }

protected:
    // The media information of a video item, through the media-information service.
    virtual Foundation::AutoPtr<MediaInfo> fetchMediaInfo(const Foundation::FileInfo& file, bool analyse);
    // The same from the store only, without pictures, as text (MediaInfoService::getMediaInfoText);
    // false when only fetchMediaInfo can give it.
    virtual bool fetchMediaInfoText(const Foundation::FileInfo& file, MediaInfoText& text);

private:
    void loadTopLevelItems(const LoadSettings& settings, LoadResult* result, ModificationWatcher* watcher,
                           int imageWidth, int imageQuality);
    void fillOriginal(Item& item);
    // The same for several items with one look-up.
    void fillOriginals(const std::vector<Foundation::AutoPtr<Item>>& items);

    mutable Poco::Mutex m_lock;
    std::unique_ptr<ModificationWatching> m_watching;
};

} // namespace Ombrik::Talveen::Model
