/*
 * Keeps database rows of which client accessed or finished with which item, and deletes an item's
 * file when these rows allow it. clientAccessedItem and clientDoneWithItem write the rows;
 * performCleanup reads them all, judges each item and drops the rows of items whose file is gone.
 * scheduledCleanup repeats that pass through the run loop, with references that keep the manager
 * alive until the task has run or shutdown cancels it. Streams take part through Reader, whose
 * counts share a mutex with the deletion. holderLock guards the process-wide instance, and
 * scheduleMutex the pending task.
 */
#include "Server/Core/Services/ItemCleanupManager.h"

#include "Server/Core/Library/ItemLoader.h"
#include "Server/Core/Logging/EscapedText.h"
#include "Server/Core/Services/ItemCleanupManagerRecord.h"
#include "Server/Core/Settings/PathManager.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/ReferenceOwnershipPolicy.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Foundation/SpinLock.h"
#include "Server/Foundation/SpinLockGuard.h"
#include "Server/SQLite/Exception.h"
#include "Server/SQLite/ScopedTransaction.h"
#include "Server/SQLite/Statement.h"

#include <Poco/File.h>

#include <atomic>
#include <map>
#include <vector>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Model::ItemCleanupManager, "core.itemCleanupManager")

namespace Ombrik::Talveen::Model {

using Foundation::String;

namespace {

// Outside text (client ids, file names, error texts) as it goes into a log line.
std::string escaped(const std::string& text)
{
    return Logging::escapeControlCharacters(text);
}

std::string escaped(const Foundation::String& text)
{
    return Logging::escapeControlCharacters(text.str());
}

// Atomic because the test hook may set it while a pass on another thread reads it. A new value
// applies from the next scheduling; a pass already pending keeps its time.
std::atomic<long> cleanupInterval{ItemCleanupManager::kCleanupIntervalMilliseconds};

// The process-wide manager: one reference, dropped at release.
Foundation::SpinLockWord holderLock{0};
ItemCleanupManager* theInstance = nullptr;
// Never goes back to false, so a late caller cannot bring a second manager to life during
// shutdown.
bool released = false;

// Files this process is sending, by path, with the number of readers of each.
Poco::FastMutex readersMutex;
// A path has an entry only while its count is at least 1, so presence alone means that the file is
// being read. With two streams the count goes 1, 2, 1, and then the entry is erased.
std::map<std::string, int> readers;

} // namespace

// The manager is built under the lock, so two first callers cannot make two of them; the others
// wait until its first pass has ended. Should the constructor throw, theInstance stays null and
// the next call tries again.
ItemCleanupManager& ItemCleanupManager::instance()
{
    Foundation::SpinLockGuard guard(holderLock);
    if (released)
        throw Poco::NotFoundException("Singleton has already been released!");
    // The creator's reference is the holder's.
    if (!theInstance)
        theInstance = new ItemCleanupManager;
    return *theInstance;
}

// Only the pointer is taken under the lock; cancelling and the possible destruction happen outside
// it. shutdown must come before release, since the pending task holds a reference that would keep
// the manager alive until its next pass. A second call finds null and does nothing.
void ItemCleanupManager::releaseInstance()
{
    ItemCleanupManager* instance = nullptr;
    {
        Foundation::SpinLockGuard guard(holderLock);
        instance = theInstance;
        theInstance = nullptr;
        released = true;
    }
    if (instance)
    {
        instance->shutdown();
        instance->release();
    }
}

void ItemCleanupManager::setCleanupIntervalForTesting(long milliseconds)
{
    cleanupInterval = milliseconds;
}

// The key is the plain path text, without normalizing: "/data/a.mp4" and "/data/./a.mp4" count as
// two files. The path must therefore be spelled as pathForItemId gives it, or a pass will not see
// the reader.
ItemCleanupManager::Reader::Reader(const String& path) : path(path)
{
    Poco::FastMutex::ScopedLock lock(readersMutex);
    ++readers[path.str()];
}

ItemCleanupManager::Reader::~Reader()
{
    Poco::FastMutex::ScopedLock lock(readersMutex);
    const auto found = readers.find(path.str());
    if (found != readers.end() && --found->second <= 0)
        readers.erase(found);
}

// The answer can be outdated as soon as the lock is dropped, so performCleanup does not use it but
// looks up the path itself and deletes under the same lock.
bool ItemCleanupManager::isBeingRead(const String& path)
{
    Poco::FastMutex::ScopedLock lock(readersMutex);
    return readers.count(path.str()) != 0;
}

ItemCleanupManager::ItemCleanupManager()
    : Data::DatabaseAccess(kSchemaVersion,
                           PathManager::instance().getFilePath(PathManager::eDataFolder, "Data/ItemCleanupManager.db", true))
{
    // The base class has been given the database path by now, and the members are initialized,
    // which the pass and its scheduling rely on.
    scheduledCleanup();
}

ItemCleanupManager::~ItemCleanupManager() = default;

// The table has no unique constraint; the two writing methods keep one row per item, client and
// type by deleting before they insert. For an accessed row the timestamp is the time of access,
// for a done row the time from which it counts.
void ItemCleanupManager::createSchema()
{
    SQLite::Database& database = getDatabase();
    database.exec("create table record (item_id text, client_id text, record_type int, timestamp int)");
    database.exec("create index record_idx on record (item_id, client_id)");
}

void ItemCleanupManager::failed(const Poco::Exception& exception)
{
    OMBRIK_LOG(Error, "Unexpected exception: %s", escaped(exception.displayText()).c_str());
    handleException(exception);
}

void ItemCleanupManager::clientAccessedItem(const String& clientId, const ItemId& itemId)
{
    const String item = itemId.serialize();
    OMBRIK_LOG(Debug, "Client %s accessed %s", escaped(clientId).c_str(), escaped(item).c_str());
    try
    {
        Connection connection(this);
        SQLite::Database& database = getDatabase();
        SQLite::ScopedTransaction transaction(database);
        // Removes done rows too: a client that comes back to an item takes back its earlier wish
        // to see the file go. Delete and insert share a transaction, so that a pass does not find
        // the client without rows in between and delete the file.
        SQLite::Statement remove(database, "delete from record where item_id=? and client_id=?");
        remove.bind(1, item).bind(2, clientId);
        remove.exec();
        SQLite::Statement insert(database,
                                 "insert into record(item_id, client_id, record_type, timestamp) values (?, ?, ?, ?)");
        insert.bind(1, item).bind(2, clientId).bind(3, 0).bind(4, Poco::Timestamp());
        insert.exec();
        transaction.commit();
    }
    catch (const SQLite::Exception& exception)
    {
        failed(exception);
    }
}

void ItemCleanupManager::clientDoneWithItem(const String& clientId, const ItemId& itemId, int mode)
{
    const String item = itemId.serialize();
    OMBRIK_LOG(Debug, "Client %s done with (%i) %s", escaped(clientId).c_str(), mode, escaped(item).c_str());
    try
    {
        Connection connection(this);
        SQLite::Database& database = getDatabase();
        SQLite::ScopedTransaction transaction(database);
        // Only an earlier done row is replaced. The accessed row must stay, because during the
        // grace period after a cancelled download it is what makes the client count as still using
        // the file.
        SQLite::Statement remove(database, "delete from record where item_id=? and client_id=? and record_type=?");
        remove.bind(1, item).bind(2, clientId).bind(3, 1);
        remove.exec();
        // A finished download is due now; one cancelled at 12:00 is due at 16:00, after the grace
        // of 14400000000 microseconds. Released gets time 0, which is always due but which
        // performCleanup does not take as a wish to delete.
        Poco::Timestamp due;
        if (mode == eCancelled)
            due += kCancelledGraceMicroseconds;
        else if (mode == eReleased)
            due = Poco::Timestamp(0);
        SQLite::Statement insert(database,
                                 "insert into record(item_id, client_id, record_type, timestamp) values (?, ?, ?, ?)");
        insert.bind(1, item).bind(2, clientId).bind(3, 1).bind(4, due);
        insert.exec();
        // The other modes wait for a later pass: a cancelled one is not due yet, and a released
        // one does not ask for deletion by itself.
        if (mode == eFinished)
        {
            // The posted pass holds the manager until it has run, so a release meanwhile
            // cannot leave it a destroyed manager.
            Foundation::RunLoop::instance().post(Foundation::Callback<void>(
                this, &ItemCleanupManager::performCleanup, Foundation::ReferenceOwnershipPolicy<ItemCleanupManager>(),
                Foundation::ReferenceOwnershipPolicy<ItemCleanupManager>()));
        }
        transaction.commit();
    }
    catch (const SQLite::Exception& exception)
    {
        failed(exception);
    }
}

// Works in three steps within one transaction: read the rows grouped by item, judge each item and
// delete its file, then delete the rows of the items noted in removed.
void ItemCleanupManager::performCleanup()
{
    OMBRIK_LOG(Debug, "Performing Cleanup");
    try
    {
        Connection connection(this);
        SQLite::Database& database = getDatabase();
        SQLite::ScopedTransaction transaction(database);

        std::vector<ItemCleanupManagerRecord> records;
        // The item_id texts of each record as stored: rows go by them, so that a text that no
        // longer reads as an id (a damaged row) goes too.
        std::vector<std::vector<String>> storedIds;
        // The order puts rows with the same item text next to each other, so comparing with the
        // last record is enough to group them.
        SQLite::Statement select(database, "select * from record order by item_id, client_id");
        while (select.step())
        {
            const String text = select.column("item_id").getString();
            const ItemId itemId = ItemId::deserialize(text);
            if (records.empty() || !(records.back().itemId == itemId))
            {
                records.emplace_back();
                records.back().itemId = itemId;
                // storedIds grows together with records, so one index serves both.
                storedIds.emplace_back();
            }
            // Different texts can read as the same id; each is kept once per run of equal rows, so
            // that the deletion below reaches all of them.
            if (storedIds.back().empty() || !(storedIds.back().back() == text))
                storedIds.back().push_back(text);
            ItemCleanupManagerRecord::ClientEntry entry;
            entry.recordType = select.column("record_type").getInt(0);
            entry.timestamp = select.column("timestamp").getTimestamp(Poco::Timestamp(0));
            (*records.back().clients)[select.column("client_id").getString()]->push_back(entry);
        }

        // Taken once, so that all items of a pass are judged by the same moment.
        const Poco::Timestamp now;
        std::vector<std::size_t> removed;
        for (std::size_t index = 0; index < records.size(); ++index)
        {
            const ItemCleanupManagerRecord& record = records[index];
            const String itemText = record.itemId.serialize();
            const String path = pathForItemId(record.itemId);
            OMBRIK_LOG(Trace, "Processing item %s - path: %s", escaped(itemText).c_str(), escaped(path).c_str());
            bool exists = false;
            try
            {
                exists = Poco::File(path.str()).exists();
            }
            catch (const Poco::Exception& exception)
            {
                OMBRIK_LOG(Error, "Unexpected exception: %s", escaped(exception.displayText()).c_str());
            }
            // Without a file nothing is left to decide, and the rows would otherwise be read again
            // in each pass.
            if (!exists)
            {
                OMBRIK_LOG(Info, "File %s does not exist, removing from database", escaped(path).c_str());
                removed.push_back(index);
                continue;
            }
            // accessing counts clients that still hold the file, done those that want it gone. A
            // released client adds to neither.
            int accessing = 0;
            int done = 0;
            for (const auto& [clientId, entries] : *record.clients)
            {
                OMBRIK_LOG(Trace, "  Client %s", escaped(clientId).c_str());
                bool accessed = false;
                bool due = false;
                Poco::Timestamp dueTime(0);
                for (const ItemCleanupManagerRecord::ClientEntry& entry : entries)
                {
                    if (entry.recordType == 0)
                        accessed = true;
                    else if (entry.recordType == 1 && entry.timestamp <= now)
                    {
                        due = true;
                        dueTime = entry.timestamp;
                    }
                    OMBRIK_LOG(Trace, "    Entry Type %i, Timestamp %lli", entry.recordType,
                               static_cast<long long>(entry.timestamp.epochMicroseconds() / 1000000));
                }
                // A due done row outweighs the accessed row of the same client. One that is not
                // due yet leaves the client accessing, if it has an accessed row.
                if (due)
                {
                    if (dueTime.epochMicroseconds() != 0)
                        ++done;
                }
                else if (accessed)
                    ++accessing;
            }
            // If A finished and B only accessed, the counts are accessing 1 and done 1, and the
            // file stays. Once B is released they are 0 and 1, and the file goes. If both were
            // merely released, done is 0 and the file stays with its rows.
            if (accessing != 0 || done < 1)
                continue;
            {
                // Under the readers' lock: a stream registers as reader before it opens the
                // file, so it either keeps the file or finds it gone.
                Poco::FastMutex::ScopedLock lock(readersMutex);
                if (readers.count(path.str()) != 0)
                {
                    OMBRIK_LOG(Info, "File %s is still being sent, keeping it", escaped(path).c_str());
                    // The rows stay as well, so a later pass judges the item again once the stream
                    // has ended.
                    continue;
                }
                OMBRIK_LOG(Info, "Removing file %s", escaped(path).c_str());
                try
                {
                    // false means not recursive, so a directory that has content is not removed.
                    Poco::File(path.str()).remove(false);
                }
                catch (const Poco::Exception& exception)
                {
                    OMBRIK_LOG(Error, "Unexpected exception while deleting file: %s", escaped(exception.displayText()).c_str());
                }
            }
            removed.push_back(index);
        }

        for (std::size_t index : removed)
        {
            // Deletes the rows of all clients of the item, accessed and done alike, so that a file
            // made anew for it does not meet old done rows.
            for (const String& text : storedIds[index])
            {
                SQLite::Statement remove(database, "delete from record where item_id=?");
                remove.bind(1, text);
                remove.exec();
            }
        }
        transaction.commit();
    }
    catch (const SQLite::Exception& exception)
    {
        failed(exception);
    }
}

void ItemCleanupManager::scheduledCleanup()
{
    // The pass runs before the mutex is taken, so shutdown need not wait for it. The interval
    // therefore counts from the end of one pass to the start of the next.
    performCleanup();
    Poco::FastMutex::ScopedLock lock(scheduleMutex);
    // The flag is tested and the task scheduled under one lock. shutdown thus either finds the new
    // task id and cancels it, or has set the flag in time to prevent the scheduling.
    if (schedulingStopped)
        return;
    // The pending pass holds a reference, so the run loop never calls a destroyed manager;
    // shutdown cancels it and with it that reference.
    Foundation::RunLoop::instance().schedule(
        Foundation::Callback<void>(this, &ItemCleanupManager::scheduledCleanup,
                                   Foundation::ReferenceOwnershipPolicy<ItemCleanupManager>(),
                                   Foundation::ReferenceOwnershipPolicy<ItemCleanupManager>()),
        cleanupInterval.load(), &cleanupTaskId);
}

// May be called again: the id is cleared under the lock, so a second call has nothing to cancel. A
// pass that is already running is not interrupted, but finds the flag set and schedules no
// successor.
void ItemCleanupManager::shutdown()
{
    Poco::Int64 taskId = 0;
    {
        Poco::FastMutex::ScopedLock lock(scheduleMutex);
        schedulingStopped = true;
        taskId = cleanupTaskId;
        cleanupTaskId = 0;
    }
    if (taskId != 0)
    {
        try
        {
            // A failing cancel is ignored, since the flag alone already ends the chain of passes.
            Foundation::RunLoop::instance().cancel(taskId);
        }
        catch (const Poco::Exception&)
        {
        }
    }
}

} // namespace Ombrik::Talveen::Model
