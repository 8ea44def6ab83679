/*
 * Keeps the shared entries in an SQLite file. User and client ids are stored once in the table
 * quark, and entries hold their row numbers; addEntry creates missing numbers, while the readers
 * only look them up. A save checks for a stored entry that cancels the new one, inserts it with
 * the types it cancels, then deletes the older entries it replaces. The caller opens the
 * connection and the transaction and passes one QuarkCache along; the cache must not outlive the
 * transaction, because a rollback takes back rows whose numbers it holds.
 */
#include "Server/Core/Services/SharedDataStore.h"

#include "Server/Core/Settings/PathManager.h"
#include "Server/SQLite/Statement.h"

#include <map>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Model::SharedDataStore, "core.sharedDataStore")

namespace Ombrik::Talveen::Model {

using Foundation::String;
using Foundation::Vector;

SharedDataStore::SharedDataStore()
    : Data::DatabaseAccess(kSchemaVersion,
                           PathManager::instance().getFilePath(PathManager::eDataFolder, "Data/SharedData.db", true))
{
}

SharedDataStore::~SharedDataStore() = default;

void SharedDataStore::createSchema()
{
    SQLite::Database& database = getDatabase();
    // Neighbouring literals without a comma form one statement, so a lost comma would join two.
    // Autoincrement keeps the id of a deleted entry from being used again, and SQLite applies the
    // cascade only on connections with foreign key enforcement on.
    for (const char* sql : {
             "create table quark (id integer primary key autoincrement not null, string text not null)",
             "create unique index quark_idx1 on quark (string)",
             "create table entry (id integer primary key autoincrement not null, user_id integer not null, "
             "client_id integer not null, timestamp integer not null, type integer not null, item_id text, "
             "data_version integer not null, string_data text, binary_data text)",
             "create index entry_idx1 on entry (user_id, type, timestamp)",
             "create index entry_idx2 on entry (user_id, type, item_id, timestamp)",
             "create index entry_idx3 on entry (user_id, client_id, timestamp)",
             "create index entry_idx4 on entry (user_id, timestamp, item_id)",
             "create index entry_idx5 on entry (user_id, client_id)",
             "create table entry_types_to_remove (entry_id integer references entry(id) on delete cascade, "
             "type integer)",
         })
        database.exec(sql);
}

void SharedDataStore::handleException(const Poco::Exception& exception)
{
    Data::DatabaseAccess::handleException(exception);
}

bool SharedDataStore::findQuarkId(const String& id, QuarkCache& cache, Poco::Int64& quark)
{
    const auto cached = cache.ids->find(id);
    if (cached != cache.ids->end())
    {
        quark = cached->second;
        return true;
    }
    SQLite::Statement select(getDatabase(), "select id from quark where string=?");
    select.bind(1, id);
    // A miss is not cached and leaves quark untouched, so callers must look at the result.
    if (!select.step())
        return false;
    quark = select.column("id").getInt64(0);
    (*cache.ids)[id] = quark;
    return true;
}

Poco::Int64 SharedDataStore::getQuarkId(const String& id, QuarkCache& cache)
{
    Poco::Int64 quark = 0;
    if (findQuarkId(id, cache, quark))
        return quark;
    SQLite::Database& database = getDatabase();
    SQLite::Statement insert(database, "insert into quark(string) values(?)");
    insert.bind(1, id);
    insert.exec();
    // Belongs to the newest insert on this connection, so it is read before any other insert runs.
    quark = database.lastInsertRowId();
    (*cache.ids)[id] = quark;
    return quark;
}

String SharedDataStore::getQuarkString(Poco::Int64 quark, QuarkCache& cache)
{
    const auto cached = cache.strings->find(quark);
    if (cached != cache.strings->end())
        return cached->second;
    SQLite::Statement select(getDatabase(), "select string from quark where id=?");
    select.bind(1, quark);
    String text;
    if (select.step())
        text = select.column(0).getString();
    (*cache.strings)[quark] = text;
    return text;
}

bool SharedDataStore::addEntry(const SharedDataEntry& entry, QuarkCache& cache)
{
    SQLite::Database& database = getDatabase();
    // The user gets a number even if the entry is then turned down; the client's is created only
    // past that check.
    const Poco::Int64 user = getQuarkId(entry.userId, cache);
    {
        // Looks across all clients of the user. If an entry at time 200 without an item id cancels
        // type 3, a new entry of type 3 at 150 or 200 is turned down and one at 201 goes in.
        // "item_id is ?" also matches null with null, which "=" never does.
        SQLite::Statement blocker(database,
                                  "select entry.id from entry join entry_types_to_remove on entry.id = entry_id "
                                  "where user_id=? and entry.timestamp >= ? and (item_id is ? or item_id is null) "
                                  "and entry_types_to_remove.type=? limit 1");
        blocker.bind(1, user).bind(2, entry.timestamp).bind(3, entry.itemId).bind(4, entry.type);
        if (blocker.step())
            return false;
    }
    const Poco::Int64 client = getQuarkId(entry.clientId, cache);
    SQLite::Statement insert(database,
                             "insert into entry(user_id, client_id, timestamp, type, item_id, data_version, "
                             "string_data, binary_data) values(?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, user).bind(2, client).bind(3, entry.timestamp).bind(4, entry.type).bind(5, entry.itemId);
    insert.bind(6, entry.dataVersion).bind(7, entry.stringData).bind(8, entry.binaryData);
    if (insert.exec() == 0)
        return false;
    // Taken before the type rows go in, as their inserts change the last row id.
    const Poco::Int64 id = database.lastInsertRowId();
    if (!entry.typesToRemove.isEmpty())
    {
        SQLite::Statement types(database, "insert into entry_types_to_remove(entry_id, type) values(?, ?)");
        for (int type : entry.typesToRemove)
        {
            // SQLite refuses to bind values to a statement that has run and was not reset.
            types.reset();
            types.bind(1, id).bind(2, type);
            types.exec();
        }
    }
    removeSupersededEntries(entry, entry.type, entry.itemId.get(), entry.timestamp, cache);
    return true;
}

void SharedDataStore::removeSupersededEntries(const SharedDataEntry& entry, int type, const String* itemId,
                                              const Poco::Timestamp& timestamp, QuarkCache& cache)
{
    // Deletes older entries of one type from any client of the user. For type 3, item "a" and time
    // 200, an entry for "a" at 150 goes, while one for "b" at 150 and those at 200 stay, the new
    // row included; without an item id the condition falls away and "b" at 150 goes as well.
    String sql("delete from entry where entry.user_id=? and entry.type=? ");
    if (itemId)
        sql += "and entry.item_id = ? ";
    sql += "and entry.timestamp < ?";
    SQLite::Statement remove(getDatabase(), sql);
    int index = 1;
    remove.bind(index++, getQuarkId(entry.userId, cache));
    remove.bind(index++, type);
    if (itemId)
        remove.bind(index++, *itemId);
    remove.bind(index, timestamp);
    remove.exec();
}

Foundation::Pick<SharedDataStore::Entries> SharedDataStore::getEntries(const String& userId, const String& clientId,
                                                                     const Poco::Timestamp& since, QuarkCache& cache)
{
    Entries entries;
    Poco::Int64 user = 0;
    Poco::Int64 client = 0;
    // An id never stored has no entries, and asking for it adds no row to quark.
    if (!findQuarkId(userId, cache, user) || !findQuarkId(clientId, cache, client))
        return Foundation::Pick<Entries>(entries);
    // The left join gives one row per cancelled type and, for an entry without any, one row with a
    // null type_to_remove; an inner join would lose that entry. The alias is needed because entry
    // has a column type as well. An entry at exactly the given time is left out.
    SQLite::Statement select(getDatabase(),
                             "select entry.*, entry_types_to_remove.type as type_to_remove from entry left join "
                             "entry_types_to_remove on entry.id = entry_id "
                             "where user_id=? and client_id=? and entry.timestamp > ?");
    select.bind(1, user).bind(2, client).bind(3, since);
    // Rows of one entry need not be adjacent.
    std::map<Poco::Int64, std::size_t> indexOfId;
    // Steps once before the columns are looked up, which is why the loop below tests at its end.
    if (!select.step())
        return Foundation::Pick<Entries>(entries);
    // Found by name once; a column reads the current row of its statement.
    const SQLite::Column id = select.column("id");
    const SQLite::Column userColumn = select.column("user_id");
    const SQLite::Column clientColumn = select.column("client_id");
    const SQLite::Column timestamp = select.column("timestamp");
    const SQLite::Column item = select.column("item_id");
    const SQLite::Column type = select.column("type");
    const SQLite::Column dataVersion = select.column("data_version");
    const SQLite::Column text = select.column("string_data");
    const SQLite::Column binary = select.column("binary_data");
    const SQLite::Column removed = select.column("type_to_remove");
    do
    {
        // emplace keeps the index of an id it already knows: rows with the ids 7, 7, 9 give the
        // indexes 0, 0, 1. An index is kept rather than a pointer, because the vector may move its
        // elements when it grows.
        auto [found, isNew] = indexOfId.emplace(id.getInt64(0), entries.size());
        if (isNew)
        {
            SharedDataEntry& entry = entries->emplace_back();
            entry.userId = getQuarkString(userColumn.getInt64(0), cache);
            entry.clientId = getQuarkString(clientColumn.getInt64(0), cache);
            entry.timestamp = timestamp.getTimestamp(Poco::Timestamp(0));
            if (!item.isNull())
                entry.itemId = std::make_unique<String>(item.getString());
            entry.type = type.getInt(0);
            entry.dataVersion = dataVersion.getInt(0);
            if (!text.isNull())
                entry.stringData = std::make_unique<String>(text.getString());
            binary.getBlob(entry.binaryData);
        }
        if (!removed.isNull())
            entries[found->second].typesToRemove->push_back(removed.getInt(0));
    } while (select.step());
    return Foundation::Pick<Entries>(entries);
}

Vector<String> SharedDataStore::getUserIds(QuarkCache& cache)
{
    // The numbers are gathered first, so that this select is finished before getQuarkString runs
    // statements of its own.
    Vector<Poco::Int64> quarks;
    {
        SQLite::Statement select(getDatabase(), "select distinct user_id from entry");
        while (select.step())
            quarks->push_back(select.column(0).getInt64(0));
    }
    Vector<String> ids;
    for (Poco::Int64 quark : quarks)
        ids->push_back(getQuarkString(quark, cache));
    return ids;
}

Vector<String> SharedDataStore::getClientIds(const String& userId, QuarkCache& cache)
{
    Vector<String> ids;
    Poco::Int64 user = 0;
    if (!findQuarkId(userId, cache, user))
        return ids;
    Vector<Poco::Int64> quarks;
    {
        SQLite::Statement select(getDatabase(), "select distinct client_id from entry where user_id = ?");
        select.bind(1, user);
        while (select.step())
            quarks->push_back(select.column(0).getInt64(0));
    }
    for (Poco::Int64 quark : quarks)
        ids->push_back(getQuarkString(quark, cache));
    return ids;
}

Poco::Timestamp SharedDataStore::getLastTimestamp(const String& userId, const String& clientId, QuarkCache& cache)
{
    // Time zero is the answer when either id is unknown or the client has no entry left.
    Poco::Timestamp last(0);
    Poco::Int64 user = 0;
    Poco::Int64 client = 0;
    if (!findQuarkId(userId, cache, user) || !findQuarkId(clientId, cache, client))
        return last;
    // Gives no row when there is no entry, where max(timestamp) would give one holding null.
    // entry_idx3 has this order, so SQLite can read the newest from its end.
    SQLite::Statement select(getDatabase(),
                             "select timestamp from entry where user_id=? and client_id=? order by timestamp desc limit 1");
    select.bind(1, user).bind(2, client);
    if (select.step())
        last = select.column(0).getTimestamp(Poco::Timestamp(0));
    return last;
}

} // namespace Ombrik::Talveen::Model
