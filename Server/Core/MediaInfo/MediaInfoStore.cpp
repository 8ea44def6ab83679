/*
 * Keeps analysed media information in SQLite tables and rebuilds the objects from them. A look-up
 * goes from a key to its media_info row, compares size and time with the key, and only then turns
 * the property rows into a MediaInfo; storing runs the other way in one transaction. Rows
 * remembered for a folder live in a per-thread structure that the read scopes, the look-ups and
 * the store operation share. A generation number, renewed whenever the tables are made, tells
 * whether a remembered row id still means the same row. The private helpers that prepare
 * statements expect their caller to hold a Connection already.
 */
#include "Server/Core/MediaInfo/MediaInfoStore.h"

#include "Server/Core/Settings/PathManager.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Core/Model/PropertyContainerAdapter.h"
#include "Server/Foundation/PathParts.h"
#include "Server/SQLite/Exception.h"
#include "Server/SQLite/ScopedTransaction.h"
#include "Server/SQLite/Statement.h"

#include <Poco/Path.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Model::MediaInfoStore, "core.mediaInfoStore")

namespace Ombrik::Talveen::Model {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

// The store is reference-counted (the idle close holds it too), so the holder keeps a
// reference rather than the object.
struct StoreReference
{
    // Runs when the holder makes its StoreReference, so the store is constructed by the first
    // instance call and not at program start.
    Foundation::AutoPtr<MediaInfoStore> store{new MediaInfoStore};
};

Foundation::SingletonHolder<StoreReference> holder;

// Generations are unique in the process, so that rows of two stores are never taken for each
// other either.
std::atomic<Poco::UInt64> theLastGeneration{0};

} // namespace

// The returned reference does not count as an owner: it stays valid only while the holder or some
// AutoPtr still refers to the store.
MediaInfoStore& MediaInfoStore::instance()
{
    return *holder.get()->store;
}

void MediaInfoStore::releaseInstance()
{
    holder.release();
}

MediaInfoStore::MediaInfoStore()
    : Data::DatabaseAccess(kSchemaVersion,
                           PathManager::instance().getFilePath(PathManager::eDataFolder, "Data/MediaInfo.db", true))
{
    // The counter starts at 0 and is incremented first, so the first number given out is 1 and a
    // RowReference left at its default generation 0 matches no store.
    m_generation = ++theLastGeneration;
    // A cache: what a crash of the machine costs is analysed again (a damaged file is removed).
    setCommitsSynced(false);
}

void MediaInfoStore::createSchema()
{
    // Row ids start again in new tables.
    m_generation = ++theLastGeneration;
    SQLite::Database& database = getDatabase();
    // Storing relies on three things here. Autoincrement keeps SQLite from giving a deleted row's
    // id to its successor, which would make an old RowReference name the new record. The unique
    // index allows one row per category, directory and name, so the old row must go before the new
    // one is inserted. The cascades clear property and media_info_index when a media_info row is
    // deleted, which SQLite does only while foreign keys are enforced on the connection.
    for (const char* sql :
         {"create table media_info (id integer primary key autoincrement not null, type integer, category text, "
          "directory text, name text, size integer, last_modified int, resource_hash string)",
          "create unique index media_info_idx1 on media_info (category, directory, name)",
          "create index media_info_idx2 on media_info (category, directory)",
          "create index media_info_idx3 on media_info (resource_hash)",
          "create table property (media_info_id integer, stream_name text, key text, value_number real, "
          "value_string text, value_boolean integer, value_buffer blob, value_buffer_mime_type text, "
          "value_fraction_num integer, value_fraction_den integer, value_date_time int, foreign key (media_info_id) "
          "references media_info(id) on delete cascade)",
          "create index property_idx1 on property (media_info_id)",
          "create table media_info_index (media_info_id integer, name text, show_name text, show_season text, "
          "artist text, album text, album_artist text, genre text, year text, foreign key (media_info_id) "
          "references media_info(id) on delete cascade)"})
        database.exec(sql);
}

namespace {

// Pairs each index value's name with its column. The order must stay that of the column list in
// storeMediaInfo's insert into media_info_index, because the values are bound by walking this
// table. The column names are also pasted into the filter query's text, so they have to remain
// fixed literals.
const char* const kIndexColumns[][2] = {{"IDX_Name", "name"},           {"IDX_ShowName", "show_name"},
                                        {"IDX_ShowSeason", "show_season"}, {"IDX_Artist", "artist"},
                                        {"IDX_Album", "album"},         {"IDX_AlbumArtist", "album_artist"},
                                        {"IDX_Genre", "genre"},         {"IDX_Year", "year"}};

// The property columns as the property query gives them, after p.rowid.
const char* const kSelectProperties =
    "select p.rowid, p.stream_name, p.key, p.value_number, p.value_string, p.value_boolean, p.value_buffer, "
    "p.value_buffer_mime_type, p.value_fraction_num, p.value_fraction_den, p.value_date_time from media_info m "
    "left join property p on p.media_info_id = m.id where m.id=? order by p.rowid";
// The same without the media information's own properties of up to kMaxLeftOut keys (streams
// read back with an empty name count as the media information).
constexpr std::size_t kMaxLeftOut = 4;
// Gives the query with as many key marks as asked for. The count is not checked here, so callers
// cut their lists to kMaxLeftOut first. The texts are static, which keeps a c_str() taken from
// them valid.
const std::string& selectPropertiesLeavingOut(std::size_t keys)
{
    // Built once, on the first call; the language makes this initialisation safe when several
    // threads arrive together.
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> sql;
        for (std::size_t count = 0; count <= kMaxLeftOut; ++count)
        {
            std::string marks;
            // A count of 3 gives "?, ?, ?" and a count of 0 gives nothing between the brackets.
            for (std::size_t mark = 0; mark < count; ++mark)
                marks += mark ? ", ?" : "?";
            // The exclusion belongs to the join and not to the where clause. There, a record whose
            // properties are all left out still yields its one joined row with null property
            // columns; in the where clause that row would vanish and the record would look
            // deleted. The key marks stand before the id mark, which fixes the order of binding in
            // loadRows.
            sql.push_back(
                "select p.rowid, p.stream_name, p.key, p.value_number, p.value_string, p.value_boolean, "
                "p.value_buffer, p.value_buffer_mime_type, p.value_fraction_num, p.value_fraction_den, "
                "p.value_date_time from media_info m left join property p on p.media_info_id = m.id and not "
                "(coalesce(p.stream_name, '') = '' and p.key in (" + marks + ")) where m.id=? order by p.rowid");
        }
        return sql;
    }();
    return texts[keys];
}

// Positions in the result of both property queries, counted from 0. A column added to or moved in
// either query has to be changed in the other and here as well.
enum PropertyColumn
{
    eRowId,
    eStreamName,
    eKey,
    eNumber,
    eString,
    eBoolean,
    eBuffer,
    eBufferMimeType,
    eFractionNumerator,
    eFractionDenominator,
    eDateTime
};

// readKeyRow reads the first five columns by position, so this query and the folder query must
// begin with the same five in the same order. The folder query adds the name as column 5.
const char* const kSelectKeyRow =
    "select id, type, size, last_modified, resource_hash from media_info where category=? and directory=? and name=?";
const char* const kSelectFolderRows =
    "select id, type, size, last_modified, resource_hash, name from media_info where category=? and directory=?";

// The type of a value is not stored; it follows from which column is filled. storeProperties fills
// the columns of one type per row, and the first non-null one found here decides. A row with none
// of them filled becomes an empty Value.
Value readValue(SQLite::Statement& row)
{
    if (SQLite::Column column = row.column(eNumber); !column.isNull())
        return Value(column.getDouble(0.0));
    if (SQLite::Column column = row.column(eString); !column.isNull())
        return Value(column.getString());
    if (SQLite::Column column = row.column(eBoolean); !column.isNull())
        return Value(column.getInt64(0) != 0);
    if (SQLite::Column column = row.column(eBuffer); !column.isNull())
    {
        SQLite::Statement::Blob bytes;
        column.getBlob(bytes);
        return Value(Foundation::Buffer::fromRange((*bytes).data(), (*bytes).data() + (*bytes).size()),
                     row.column(eBufferMimeType).getString());
    }
    // The numerator alone marks a fraction, and the denominator is read along with it: 24000 and
    // 1001 come back as the fraction 24000/1001.
    if (SQLite::Column column = row.column(eFractionNumerator); !column.isNull())
        return Value(std::int64_t(column.getInt64(0)), std::int64_t(row.column(eFractionDenominator).getInt64(0)));
    if (SQLite::Column column = row.column(eDateTime); !column.isNull())
        return Value(column.getTimestamp(Poco::Timestamp()));
    return Value();
}

// Reads columns by name, so it needs a row that holds all columns of media_info. The setters are
// used because the five-argument constructor would always rewrite the directory, while here
// directoryForm decides whether the stored text is kept as it is.
MediaInfoStore::Key keyOfRow(SQLite::Statement& row, bool directoryForm)
{
    MediaInfoStore::Key key;
    key.setCategory(row.column("category").getString());
    const String directory = row.column("directory").getString();
    key.setDirectory(directoryForm ? MediaInfoStore::Key::directoryForm(directory) : directory);
    key.setName(row.column("name").getString());
    key.setSize(row.column("size").getInt64(0));
    key.setLastModified(row.column("last_modified").getTimestamp(Poco::Timestamp()));
    return key;
}

} // namespace

MediaInfoStore::Key::Key() = default;

// Queries compare the directory as plain text, so one folder must always be spelled the same way.
// "/media/films" and "/media/films/" both become "/media/films/" and find the same rows.
MediaInfoStore::Key::Key(const String& category, const String& directory, const String& name,
                         const Poco::Timestamp& lastModified, Poco::Int64 size)
    : category(category), directory(directoryForm(directory)), name(name), lastModified(lastModified), size(size)
{
}

MediaInfoStore::Key::Key(const Foundation::FileInfo& file)
    : category("FS"), name(file.name()), lastModified(file.modified()), size(file.size())
{
    // The native form of a path is its Unix form here.
    const Foundation::PathParts parts = Foundation::PathParts::of(file.path().str());
    // Taken as PathParts gives it, without directoryForm, so it has to end with the separator
    // already if it is to match rows filed through the other constructor.
    directory = parts.folder;
    // A FileInfo without a name of its own is filed under the last part of its path; an empty name
    // would make such files of one folder share a key.
    if (name.isEmpty())
        name = parts.fileName;
}

String MediaInfoStore::Key::directoryForm(const String& directory)
{
    if (directory.isEmpty())
        return directory;
    Poco::Path path;
    path.parseDirectory(directory.str(), Poco::Path::PATH_NATIVE);
    return path.toString(Poco::Path::PATH_NATIVE);
}

// The common end of the catch blocks, which take SQLite::Exception only. Other exceptions, such as
// the one for a null stream, pass through to the caller.
void MediaInfoStore::failed(const Poco::Exception& exception)
{
    OMBRIK_LOG(Error, "Unexpected exception: %s", exception.displayText().c_str());
    handleException(exception);
}

// A null store means that nothing usable is remembered, whatever rows, category and directory
// still contain. Each thread has its own object, so access needs no lock, but changes made by
// other threads are not seen.
struct MediaInfoStore::FolderRows
{
    // The number of FolderReadScopes open on this thread. At 0, findKeyRow asks for single rows
    // and remembers nothing.
    int scopes = 0;
    // What the innermost scope leaves out of records read by key.
    std::vector<String> leftOut;
    // Whose rows these are; never dereferenced.
    const MediaInfoStore* store = nullptr;
    // The store's generation when the rows were read.
    Poco::UInt64 generation = 0;
    String category;
    String directory;
    std::unordered_map<std::string, KeyRow> rows;

    // Says nothing about the generation: findCurrentRow passes on the recorded one, and loadRow
    // compares it with the store's.
    bool holds(const MediaInfoStore* owner, const Key& key) const
    {
        return scopes > 0 && store == owner && category == key.getCategory() && directory == key.getDirectory();
    }
};

MediaInfoStore::FolderRows& MediaInfoStore::threadFolderRows()
{
    // One object per thread serves all stores, which is why the rows also record the store they
    // came from.
    thread_local FolderRows rows;
    return rows;
}

MediaInfoStore::FolderReadScope::FolderReadScope() : FolderReadScope(std::vector<String>())
{
}

// The outer list is saved before the body overwrites it. An inner scope replaces that list and
// does not add to it: with "a" left out outside and "b" inside, records read inside contain "a".
MediaInfoStore::FolderReadScope::FolderReadScope(const std::vector<String>& leftOut)
    : m_outerLeftOut(threadFolderRows().leftOut)
{
    FolderRows& folder = threadFolderRows();
    ++folder.scopes;
    folder.leftOut = leftOut;
    // Query texts exist for up to four keys only. Of five keys the first four are left out and the
    // fifth is read as usual.
    if (folder.leftOut.size() > kMaxLeftOut)
        folder.leftOut.resize(kMaxLeftOut);
}

// Restores the outer list, so scopes must end in the reverse order of their creation and on the
// thread that opened them. The folder's rows outlive an inner scope and go with the last one.
MediaInfoStore::FolderReadScope::~FolderReadScope()
{
    FolderRows& folder = threadFolderRows();
    folder.leftOut = m_outerLeftOut;
    if (--folder.scopes == 0)
    {
        folder.store = nullptr;
        folder.rows.clear();
    }
}

namespace {

// Reads id, type, size, last_modified and resource_hash from the first five columns.
template <class Row>
void readKeyRow(SQLite::Statement& select, Row& row)
{
    // Row is a template parameter, here and in isCurrent, because KeyRow is private to the store
    // and cannot be named by a free function, though it can be deduced.
    row.id = select.column(0).getInt64(0);
    row.type = select.column(1).getInt(0);
    row.size = select.column(2).getInt64(-1);
    const SQLite::Column modified = select.column(3);
    // Kept apart from the number, since a missing time would otherwise look like 0, which is a
    // valid time.
    row.hasLastModified = !modified.isNull();
    row.lastModified = modified.getInt64(0);
    row.resourceHash = select.column(4).getString();
}

// Whether the row is still the file the key describes (size and time to the microsecond).
template <class Row>
bool isCurrent(const Row& row, const MediaInfoStore::Key& key)
{
    // Both must be equal, not merely newer or older: a file whose time differs by one microsecond,
    // or that was replaced by an older copy, counts as changed.
    return row.size == key.getSize() && row.hasLastModified &&
           row.lastModified == key.getLastModified().epochMicroseconds();
}

} // namespace

// Finds the row whether or not it is still current; callers apply isCurrent themselves.
bool MediaInfoStore::findKeyRow(const Key& key, KeyRow& row)
{
    FolderRows& folder = threadFolderRows();
    if (folder.scopes == 0)
    {
        Prepared select(this, kSelectKeyRow);
        *select << key.getCategory() << key.getDirectory() << key.getName();
        if (!select->step())
            return false;
        readKeyRow(*select, row);
        return true;
    }
    // Reached with a scope open. A look-up in another folder, category or store replaces what was
    // remembered, so alternating between two folders costs a folder query each time.
    if (folder.store != this || folder.category != key.getCategory() || folder.directory != key.getDirectory())
    {
        // Marked unusable before the query and usable again only after the last row. If a step
        // throws midway, the partial rows are not taken for the whole folder.
        folder.store = nullptr;
        folder.rows.clear();
        Prepared select(this, kSelectFolderRows);
        *select << key.getCategory() << key.getDirectory();
        while (select->step())
        {
            KeyRow read;
            readKeyRow(*select, read);
            folder.rows.emplace(select->column(5).getString().str(), std::move(read));
        }
        folder.store = this;
        // Read under the same Connection as the rows, and the tables are made anew only under the
        // connection, so the number belongs to these rows.
        folder.generation = m_generation.load();
        folder.category = key.getCategory();
        folder.directory = key.getDirectory();
    }
    // A name missing here is answered without a query. A record that another thread stored after
    // the folder was read therefore stays unseen until the folder is read again.
    const auto found = folder.rows.find(key.getName().str());
    if (found == folder.rows.end())
        return false;
    row = found->second;
    return true;
}

bool MediaInfoStore::hasMediaInfo(const Key& key)
{
    try
    {
        Connection connection(this);
        KeyRow row;
        return findKeyRow(key, row) && isCurrent(row, key);
    }
    catch (const SQLite::Exception& exception)
    {
        failed(exception);
    }
    return false;
}

MediaInfoStore::Record MediaInfoStore::loadMediaInfo(const Key& key)
{
    try
    {
        Connection connection(this);
        KeyRow row;
        if (!findKeyRow(key, row) || !isCurrent(row, key))
            return Record();
        // Outside any scope this list is empty, because the outermost scope restores the empty one
        // on its end, and the whole record is read.
        const std::vector<String>& leftOut = threadFolderRows().leftOut;
        AutoPtr<MediaInfo> mediaInfo = loadRows(row.id, row.type, row.resourceHash, leftOut);
        // For example, the folder was read with id 7 and another thread has since replaced that
        // row by id 12: loading 7 gives null, the second look-up finds 12. It is tried once; if
        // that fails too, the result is an empty record.
        if (!mediaInfo && threadFolderRows().scopes > 0)
        {
            // Replaced by another thread since the folder was read: the folder is read again.
            threadFolderRows().store = nullptr;
            if (findKeyRow(key, row) && isCurrent(row, key))
                mediaInfo = loadRows(row.id, row.type, row.resourceHash, leftOut);
        }
        if (mediaInfo)
            return Record(key, mediaInfo);
    }
    catch (const SQLite::Exception& exception)
    {
        failed(exception);
    }
    return Record();
}

bool MediaInfoStore::findCurrentRow(const Key& key, RowReference& reference)
{
    // The thread's read of the folder answers without the database, as findKeyRow would.
    if (const FolderRows& folder = threadFolderRows(); folder.holds(this, key))
    {
        const auto found = folder.rows.find(key.getName().str());
        if (found == folder.rows.end() || !isCurrent(found->second, key))
            return false;
        // The generation of the folder read, not the present one. If the tables were made anew in
        // between, loadRow then refuses the reference instead of reading an unrelated row with the
        // same id.
        reference.generation = folder.generation;
        reference.id = found->second.id;
        reference.type = found->second.type;
        reference.resourceHash = found->second.resourceHash;
        return true;
    }
    try
    {
        Connection connection(this);
        KeyRow row;
        if (!findKeyRow(key, row) || !isCurrent(row, key))
            return false;
        reference.generation = m_generation.load();
        reference.id = row.id;
        reference.type = row.type;
        reference.resourceHash = row.resourceHash;
        return true;
    }
    catch (const SQLite::Exception& exception)
    {
        failed(exception);
    }
    return false;
}

// Takes the left-out keys from the argument alone; those of an open FolderReadScope have no effect
// here.
AutoPtr<MediaInfo> MediaInfoStore::loadRow(const RowReference& row, const std::vector<String>& leftOut)
{
    try
    {
        Connection connection(this);
        // Checked with the Connection held, so the tables cannot be made anew between this test
        // and the read.
        if (row.generation != m_generation.load())
            return AutoPtr<MediaInfo>();
        std::vector<String> keys = leftOut;
        if (keys.size() > kMaxLeftOut)
            keys.resize(kMaxLeftOut);
        AutoPtr<MediaInfo> mediaInfo = loadRows(row.id, row.type, row.resourceHash, keys);
        // The remembered folder named a row that is gone, so the next look-up has to read it
        // again. Nothing is retried here; the caller needs a new reference from findCurrentRow.
        if (!mediaInfo && threadFolderRows().scopes > 0)
            threadFolderRows().store = nullptr;
        return mediaInfo;
    }
    catch (const SQLite::Exception& exception)
    {
        failed(exception);
    }
    return AutoPtr<MediaInfo>();
}

MediaInfoStore::Record MediaInfoStore::loadMediaInfo(const String& resourceHash)
{
    if (resourceHash.isEmpty())
        return Record();
    try
    {
        Connection connection(this);
        Prepared select(this, "select * from media_info where resource_hash=?");
        *select << resourceHash;
        if (select->step())
        {
            // The record carries the key it was filed under, which may name a different file than
            // the one whose hash was asked for. Its properties are read in full, even inside a
            // scope that leaves some out.
            const Key key = keyOfRow(*select, true);
            return Record(key, loadRows(select->column("id").getInt64(0), select->column("type").getInt(0),
                                        select->column("resource_hash").getString()));
        }
    }
    catch (const SQLite::Exception& exception)
    {
        failed(exception);
    }
    return Record();
}

Foundation::Pick<Foundation::List<MediaInfoStore::Record>> MediaInfoStore::loadMediaInfo(
    std::int32_t mediaInfoType, const Foundation::Map<String, String>& filter)
{
    Foundation::List<Record> records;
    try
    {
        Connection connection(this);
        String sql = "select media_info.* from media_info_index, media_info where media_info_index.media_info_id = "
                     "media_info.id and media_info.type=? ";
        std::vector<String> values;
        // Each known name adds one condition, and all of them must hold. Unknown names add none,
        // so a filter that is empty or has only unknown names gives every record of the type.
        for (const auto& [indexKey, text] : *filter)
        {
            for (const auto& column : kIndexColumns)
            {
                if (indexKey == column[0])
                {
                    sql += String(" and media_info_index.") + column[1] + "=?";
                    // Collected in the order in which the marks are appended and bound after the
                    // type, whose mark comes first. The filter's texts reach the query only as
                    // bound values.
                    values.push_back(text);
                }
            }
        }
        SQLite::Statement select(getDatabase(), sql);
        select << int(mediaInfoType);
        for (const String& value : values)
            select << value;
        while (select.step())
        {
            const Key key = keyOfRow(select, false);
            records.append(Record(key, loadRows(select.column("id").getInt64(0), select.column("type").getInt(0),
                                                select.column("resource_hash").getString())));
        }
    }
    catch (const SQLite::Exception& exception)
    {
        failed(exception);
    }
    return Foundation::Pick<Foundation::List<Record>>(records);
}

Foundation::Pick<Foundation::List<MediaInfoStore::Key>> MediaInfoStore::loadKeysForDirectory(const String& category,
                                                                                          const String& directory)
{
    Foundation::List<Key> keys;
    try
    {
        Connection connection(this);
        // The argument is normalised because the column is compared as text. The keys returned
        // hold the size and time as stored, without a look at the files.
        Prepared select(this, "select * from media_info where category=? and directory=?");
        *select << category << Key::directoryForm(directory);
        while (select->step())
            keys.append(keyOfRow(*select, false));
    }
    catch (const SQLite::Exception& exception)
    {
        failed(exception);
    }
    return Foundation::Pick<Foundation::List<Key>>(keys);
}

AutoPtr<MediaInfo> MediaInfoStore::loadRows(Poco::Int64 id, std::int32_t type, const String& hash,
                                            const std::vector<String>& leftOut)
{
    // The left-out keys are bound before the id, as their marks come first in that query. With no
    // keys the query has only the id mark.
    Prepared select(this, leftOut.empty() ? kSelectProperties : selectPropertiesLeavingOut(leftOut.size()).c_str());
    for (const String& key : leftOut)
        *select << key;
    *select << id;
    // The left join gives at least one row for an existing record, so no row at all means that the
    // record itself is gone.
    if (!select->step())
        return AutoPtr<MediaInfo>();
    AutoPtr<MediaInfo> mediaInfo(new MediaInfo);
    mediaInfo->setMediaInfoType(type);
    mediaInfo->setResourceHash(hash);
    // The joined row of a record without properties has no property columns.
    for (bool more = !select->column(eRowId).isNull(); more; more = select->step())
    {
        const Value value = readValue(*select);
        const String streamName = select->column(eStreamName).getString();
        const String key = select->column(eKey).getString();
        // The media information's own properties are stored with a null stream name, which arrives
        // here as an empty one.
        if (!streamName.isEmpty())
        {
            // Streams are told apart by name alone, so two streams of one name would be merged. A
            // stream is added when its first row appears, and since rows come in the order of
            // insertion, streams keep the order in which they were stored.
            AutoPtr<MediaInfo::Stream> stream = mediaInfo->getStreamByName(streamName);
            if (!stream)
            {
                stream = AutoPtr<MediaInfo::Stream>(new MediaInfo::Stream(streamName));
                mediaInfo->addStream(stream);
            }
            // Not a real property but the row in which storeMediaInfo keeps the stream's type.
            // Numbers are stored as real, hence the rounding. IDRFramePresent becomes a boolean
            // when it was stored as a number: 1.0 gives true and 0.0 false.
            if (key == "__stream_type__")
                stream->setType(Value::roundToInt(value.numberValue()));
            else if (key == "IDRFramePresent" && value.type() == Value::eNumber)
                stream->setProperty(key, Value(Value::roundToInt(value.numberValue()) != 0));
            else
                stream->setProperty(key, value);
        }
        else if (key == "__parsing_error__")
        {
            if (!value.stringValue().isEmpty())
                mediaInfo->getParsingErrors()->insert(value.stringValue());
        }
        else
        {
            mediaInfo->setProperty(key, value);
        }
    }
    // storeMediaInfo writes no such streams, but should the rows hold some, they are dropped, so a
    // loaded record does not bring along references found at an earlier time.
    for (const AutoPtr<MediaInfo::Stream>& stream : mediaInfo->getStreams(MediaInfo::eSubtitleReferenceStream))
        mediaInfo->removeStream(stream);
    return mediaInfo;
}

// Writes one row per property. A null streamName files them under the media information itself,
// otherwise under that stream. It runs inside the caller's transaction and does not commit.
void MediaInfoStore::storeProperties(const PropertyContainer& properties, Poco::Int64 id, const String* streamName)
{
    Foundation::Set<String> names;
    properties.getPropertyNames()(&names);
    for (const String& key : names)
    {
        const Value& value = properties.getProperty(key, Value::empty());
        Prepared prepared(this, "insert into property(media_info_id, stream_name, key, value_number, value_string, "
                                "value_boolean, value_buffer, value_buffer_mime_type, value_fraction_num, "
                                "value_fraction_den, value_date_time) values (?,?,?,?,?,?,?,?,?,?,?)");
        SQLite::Statement& insert = *prepared;
        insert.bind(1, id);
        if (streamName)
            insert.bind(2, *streamName);
        else
            insert.bindNull(2);
        insert.bind(3, key);
        // Each case binds only the columns of its type. The other value columns must stay null, or
        // readValue would recognise the wrong type on reading back.
        switch (value.type())
        {
        case Value::eNumber:
            insert.bind(4, value.numberValue());
            break;
        case Value::eString:
            insert.bind(5, value.stringValue());
            break;
        case Value::eBoolean:
            insert.bind(6, value.boolValue() ? 1 : 0);
            break;
        case Value::eBuffer:
            insert.bind(7, value.bufferValue().getBytes(), true);
            insert.bind(8, value.mimeType());
            break;
        case Value::eFraction:
            insert.bind(9, Poco::Int64(value.numerator()));
            insert.bind(10, Poco::Int64(value.denominator()));
            break;
        case Value::eTimestamp:
            insert.bind(11, value.timestampValue());
            break;
        // The row is still inserted with its key, so an empty value comes back as a property that
        // exists and is empty.
        case Value::eEmpty:
            break;
        }
        insert.exec();
    }
}

void MediaInfoStore::storeMediaInfo(const Key& key, const AutoPtr<MediaInfo>& mediaInfo)
{
    // A null mediaInfo passes this test on purpose: it goes on to delete the key's record and
    // insert nothing.
    if (mediaInfo && mediaInfo->isTransient())
        return;
    try
    {
        Connection connection(this);
        SQLite::Database& database = getDatabase();
        // Deleting and inserting succeed or fail together. An exception before the commit leaves
        // the earlier record in place.
        SQLite::ScopedTransaction transaction(database);
        {
            Prepared remove(this, "delete from media_info where category=? and directory=? and name=?");
            *remove << key.getCategory() << key.getDirectory() << key.getName();
            remove->exec();
        }
        Poco::Int64 id = 0;
        if (mediaInfo)
        {
            {
                Prepared insert(this, "insert into media_info(type, category, directory, name, size, last_modified, "
                                      "resource_hash) values (?, ?, ?, ?, ?, ?, ?)");
                *insert << int(mediaInfo->getMediaInfoType()) << key.getCategory() << key.getDirectory()
                        << key.getName() << Poco::Int64(key.getSize()) << key.getLastModified()
                        << mediaInfo->getResourceHash();
                insert->exec();
            }
            // Must be fetched before storeProperties runs, since each property it inserts changes
            // the last inserted row id.
            id = database.lastInsertRowId();
            storeProperties(*mediaInfo, id, nullptr);
            bool skipped = false;
            for (const AutoPtr<MediaInfo::Stream>& stream : mediaInfo->getStreams())
            {
                // Not caught below, so it leaves before the commit and before the thread's folder
                // rows are touched.
                if (!stream)
                    throw Poco::NullPointerException();
                if (stream->getType() == MediaInfo::eSubtitleReferenceStream)
                {
                    skipped = true;
                    continue;
                }
                storeProperties(*stream, id, &stream->getName());
                PropertyContainer::PropertyMap type;
                // Written for each stored stream, even one without properties; this row is what
                // makes such a stream reappear when the record is loaded.
                type->emplace("__stream_type__", Value(double(stream->getType())));
                storeProperties(PropertyContainerAdapter(&type), id, &stream->getName());
            }
            if (skipped)
                OMBRIK_LOG(Warning, "Storing MediaInfo that has subtitle references. While harmless this should not happen.");
            for (const String& error : mediaInfo->getParsingErrors())
            {
                // A map holds one value per key, so every error gets a map of its own. The table
                // accepts several rows with the same key, and loadRows collects them into the set
                // of errors.
                PropertyContainer::PropertyMap entry;
                entry->emplace("__parsing_error__", Value(error));
                storeProperties(PropertyContainerAdapter(&entry), id, nullptr);
            }
            Prepared index(this, "insert into media_info_index(media_info_id, name, show_name, show_season, artist, "
                                 "album, album_artist, genre, year) values (?,?,?,?,?,?,?,?,?)");
            *index << id;
            // Binds the eight values after the id, nine marks in all, in the order of
            // kIndexColumns.
            for (const auto& column : kIndexColumns)
                *index << mediaInfo->getIndexValue(column[0]);
            index->exec();
        }
        transaction.commit();
        // The thread's folder read, if it holds this folder, sees the new row.
        FolderRows& folder = threadFolderRows();
        // Done only after the commit, so the remembered rows do not show a record that was rolled
        // back. With no scope open the store pointer is null, and neither this test nor the next
        // one applies.
        if (folder.store == this && folder.generation != m_generation.load())
        {
            // Rows of tables made anew since: the folder is read again.
            folder.store = nullptr;
            folder.rows.clear();
        }
        if (folder.store == this && folder.category == key.getCategory() && folder.directory == key.getDirectory())
        {
            if (mediaInfo)
            {
                // Adds the name or overwrites its old entry, so later look-ups in the scope use
                // the new id and not the deleted one.
                KeyRow& row = folder.rows[key.getName().str()];
                row.id = id;
                row.type = mediaInfo->getMediaInfoType();
                row.size = key.getSize();
                row.hasLastModified = true;
                row.lastModified = key.getLastModified().epochMicroseconds();
                row.resourceHash = mediaInfo->getResourceHash();
            }
            else
            {
                folder.rows.erase(key.getName().str());
            }
        }
    }
    catch (const SQLite::Exception& exception)
    {
        failed(exception);
    }
}

} // namespace Ombrik::Talveen::Model
