#pragma once

#include "Server/Core/Data/DataUtil.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Model/MediaInfo.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/FileInfo.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/String.h"

#include <Poco/Timestamp.h>
#include <Poco/Types.h>

#include <atomic>
#include <vector>

namespace Ombrik::Talveen::Model {

// The cache of media information, "Data/MediaInfo.db" in the data folder: one media_info row
// per file key (category, directory, name) with the file's size and modification time, its
// properties and those of its streams, and one row of index values. A file of another schema
// version is emptied, not converted.
//
// Database errors are logged and the operation gives what it has (false, an empty record,
// the rows read so far); a store that fails is rolled back.
class MediaInfoStore : public Data::DatabaseAccess
{
public:
    OMBRIK_DECLARE_LOGGER();

    static constexpr int kSchemaVersion = 13;

    // Where a media information is filed. The directory is kept in directory form: native
    // notation with a closing "/".
    class Key
    {
    public:
        Key();
        // The directory is brought into directory form.
        Key(const Foundation::String& category, const Foundation::String& directory, const Foundation::String& name,
            const Poco::Timestamp& lastModified, Poco::Int64 size);
        // Category "FS", the file's folder, name, modification time and size.
        explicit Key(const Foundation::FileInfo& file);

        const Foundation::String& getCategory() const { return category; }
        const Foundation::String& getDirectory() const { return directory; }
        const Foundation::String& getName() const { return name; }
        const Poco::Timestamp& getLastModified() const { return lastModified; }
        Poco::Int64 getSize() const { return size; }
        void setCategory(const Foundation::String& value) { category = value; }
        // Taken unchanged.
        void setDirectory(const Foundation::String& value) { directory = value; }
        void setName(const Foundation::String& value) { name = value; }
        void setLastModified(const Poco::Timestamp& value) { lastModified = value; }
        void setSize(Poco::Int64 value) { size = value; }

        // The text parsed as a directory and written back with a closing separator.
        static Foundation::String directoryForm(const Foundation::String& directory);

    private:
        Foundation::String category;
        Foundation::String directory;
        Foundation::String name;
        Poco::Timestamp lastModified;
        Poco::Int64 size = 0;
    };

    // A key and what is stored under it (null when nothing was found).
    class Record
    {
    public:
        Record() = default;
        Record(const Key& key, const Foundation::AutoPtr<MediaInfo>& mediaInfo) : key(key), mediaInfo(mediaInfo) {}

        const Key& getKey() const { return key; }
        Foundation::AutoPtr<MediaInfo> getMediaInfo() const { return mediaInfo; }

    private:
        Key key;
        Foundation::AutoPtr<MediaInfo> mediaInfo;
    };

    // While one lives on a thread, that thread's look-ups of a key (hasMediaInfo, loadMediaInfo)
    // read the media_info rows of the key's folder in one query and answer from them until a
    // look-up names another folder or the thread stores a record: for listing a folder, whose
    // files are looked up one after the other. Scopes nest.
    //
    // A scope may also name properties of the media information itself (not of its streams)
    // that the thread's caller drops from what it reads, such as pictures it does not send:
    // while it lives, records read by key (loadMediaInfo with a Key) lack them, so their bytes
    // are never read. Such a record must not be stored again.
    class FolderReadScope
    {
    public:
        FolderReadScope();
        explicit FolderReadScope(const std::vector<Foundation::String>& leftOut);
        ~FolderReadScope();
        FolderReadScope(const FolderReadScope&) = delete;
        FolderReadScope& operator=(const FolderReadScope&) = delete;

    private:
        std::vector<Foundation::String> m_outerLeftOut;
    };

    // Created on first use; the file is opened by the first operation.
    static MediaInfoStore& instance();
    // Drops the process's reference; after this instance throws Poco::NotFoundException
    // "Singleton has already been released!".
    static void releaseInstance();

    MediaInfoStore();

    // Whether the key has a row with the key's size and modification time (to the microsecond).
    bool hasMediaInfo(const Key& key);
    // The row of the key when its size and time still match, else an empty record.
    Record loadMediaInfo(const Key& key);
    // The first row stored with that resource hash, whatever its key and freshness. The empty
    // hash (an unreadable file) matches nothing: rows without a hash belong to other files.
    Record loadMediaInfo(const Foundation::String& resourceHash);
    // Every record of the type whose index row holds exactly the filter's texts ("IDX_Name" …;
    // other keys are ignored).
    Foundation::Pick<Foundation::List<Record>> loadMediaInfo(std::int32_t mediaInfoType,
                                                             const Foundation::Map<Foundation::String, Foundation::String>& filter);
    // The keys stored for one folder of a category.
    Foundation::Pick<Foundation::List<Key>> loadKeysForDirectory(const Foundation::String& category,
                                                                 const Foundation::String& directory);
    // Where the current record of a key is kept. A row never changes once written: storing
    // replaces it by a row of a new id, and ids are not used twice while the tables last. The
    // generation counts the times the tables were made (ids start again then), so a row is
    // named by generation and id for as long as the process runs.
    struct RowReference
    {
        Poco::UInt64 generation = 0;
        Poco::Int64 id = 0;
        std::int32_t type = 0;
        Foundation::String resourceHash;
    };
    // The key's row when its size and time still match (through the thread's folder read when
    // a FolderReadScope is open); false when there is none.
    bool findCurrentRow(const Key& key, RowReference& row);
    // The record of the row without the media information's own properties of the left-out
    // keys (at most four); null when the row is gone or the tables were made anew since.
    Foundation::AutoPtr<MediaInfo> loadRow(const RowReference& row, const std::vector<Foundation::String>& leftOut);

    // Replaces what the key holds; null removes it; a transient record changes nothing. Streams
    // of subtitle references are not stored. Throws Poco::NullPointerException for a null
    // stream entry (nothing changes).
    void storeMediaInfo(const Key& key, const Foundation::AutoPtr<MediaInfo>& mediaInfo);

protected:
    void createSchema() override;

private:
    // What a key look-up needs of a media_info row.
    struct KeyRow
    {
        Poco::Int64 id = 0;
        std::int32_t type = 0;
        Poco::Int64 size = -1;
        bool hasLastModified = false;
        Poco::Int64 lastModified = 0;
        Foundation::String resourceHash;
    };

    // The media_info rows of one folder that the open FolderReadScopes of a thread hold.
    struct FolderRows;
    static FolderRows& threadFolderRows();

    void failed(const Poco::Exception& exception);

    // Incremented, under the connection, each time the tables are created.
    std::atomic<Poco::UInt64> m_generation{0};
    // The key's row, from the thread's folder read when a FolderReadScope is open; false when
    // there is none. Under a Connection.
    bool findKeyRow(const Key& key, KeyRow& row);
    // Null when the row is gone. The media information's own properties of the left-out keys
    // are not read.
    Foundation::AutoPtr<MediaInfo> loadRows(Poco::Int64 id, std::int32_t type, const Foundation::String& hash,
                                            const std::vector<Foundation::String>& leftOut = {});
    void storeProperties(const PropertyContainer& properties, Poco::Int64 id, const Foundation::String* streamName);
};

} // namespace Ombrik::Talveen::Model
