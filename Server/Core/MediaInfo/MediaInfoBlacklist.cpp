/*
 * Keeps a crash count per path in a small SQLite database. startAnalyze commits a row before the
 * work begins and endAnalyze deletes it, so a row survives only if the process ended in between.
 * The constructor turns such rows into levels, which isBlacklisted then compares with its limit.
 * Callers must pass the id from startAnalyze to endAnalyze even when an analysis fails normally,
 * or the next start counts it as a crash.
 */
#include "Server/Core/MediaInfo/MediaInfoBlacklist.h"

#include "Server/Core/Settings/PathManager.h"
#include "Server/SQLite/Exception.h"
#include "Server/SQLite/ScopedTransaction.h"
#include "Server/SQLite/Statement.h"

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Model::MediaInfoBlacklist, "core.mediaInfoBlacklist")

namespace Ombrik::Talveen::Model {

using Foundation::String;

namespace {

// The level of the path's first blacklist row; -1 when there is none or it is NULL.
int levelOf(SQLite::Database& database, const String& path)
{
    SQLite::Statement select(database, "select level from blacklist where path=?");
    select.bind(1, path);
    if (!select.step())
        return -1;
    return select.column(0).getInt(-1);
}

} // namespace

MediaInfoBlacklist::MediaInfoBlacklist()
    : Data::DatabaseAccess(kSchemaVersion,
                           PathManager::instance().getFilePath(PathManager::eDataFolder, "Data/MediaBlacklist.db", true))
{
    // Its records guard against crashes of the server, which leave written pages in place.
    setCommitsSynced(false);
    // Has to run before the first startAnalyze of this process, otherwise a running analysis would
    // be counted as a crash.
    initBlacklist();
}

Logging::LoggingContext MediaInfoBlacklist::loggingContext() const
{
    return Logging::LoggingContext("analyze");
}

void MediaInfoBlacklist::createSchema()
{
    SQLite::Database& database = getDatabase();
    // With autoincrement SQLite does not reuse ids, so a late endAnalyze cannot delete the row of
    // a newer analysis.
    database.exec("create table currently_analyzed (id integer primary key autoincrement not null, path text)");
    database.exec("create table blacklist (path text, level integer)");
}

void MediaInfoBlacklist::failed(const Poco::Exception& exception)
{
    OMBRIK_LOG(Error, "Unexpected exception: %s", exception.displayText().c_str());
    handleException(exception);
}

// Raises the level of every path left in currently_analyzed. The first crash inserts level 1,
// which is still allowed; the second updates it to 2, which blacklists the path.
void MediaInfoBlacklist::initBlacklist()
{
    Poco::Mutex::ScopedLock lock(m_lock);
    try
    {
        Connection connection(this);
        SQLite::Database& database = getDatabase();
        SQLite::ScopedTransaction transaction(database);
        SQLite::Statement leftovers(database, "select path from currently_analyzed");
        while (leftovers.step())
        {
            const String path = leftovers.column(0).getString();
            // Read anew for each row, so a path that was left twice counts twice: the first row
            // inserts 1 and the second raises it to 2.
            const int level = levelOf(database, path);
            if (level != -1)
            {
                SQLite::Statement update(database, "update blacklist set level=? where path=?");
                update.bind(1, level + 1);
                update.bind(2, path);
                update.exec();
            }
            else
            {
                SQLite::Statement insert(database, "insert into blacklist(path, level) values (?, ?)");
                insert.bind(1, path);
                insert.bind(2, 1);
                insert.exec();
            }
        }
        // Part of the same transaction as the level changes, so a crash in between can neither
        // count the leftovers twice nor lose them.
        SQLite::Statement(database, "delete from currently_analyzed").exec();
        transaction.commit();
    }
    catch (const SQLite::Exception& exception)
    {
        failed(exception);
    }
}

bool MediaInfoBlacklist::isBlacklisted(const String& path)
{
    Poco::Mutex::ScopedLock lock(m_lock);
    try
    {
        Connection connection(this);
        // One crash is tolerated, as another file analyzed at the same time may have caused it.
        return levelOf(getDatabase(), path) > 1;
    }
    catch (const SQLite::Exception& exception)
    {
        failed(exception);
    }
    // After a database error the path counts as allowed, so the analysis goes ahead.
    return false;
}

Poco::Int64 MediaInfoBlacklist::startAnalyze(const String& path)
{
    Poco::Mutex::ScopedLock lock(m_lock);
    try
    {
        Connection connection(this);
        SQLite::Database& database = getDatabase();
        SQLite::ScopedTransaction transaction(database);
        SQLite::Statement insert(database, "insert into currently_analyzed(path) values (?)");
        insert.bind(1, path);
        insert.exec();
        // Read while the lock is held and before another insert can replace the connection's last
        // id.
        const Poco::Int64 id = database.lastInsertRowId();
        // Committed before the analysis starts; an open transaction would vanish with a crash and
        // leave no trace.
        transaction.commit();
        return id;
    }
    catch (const SQLite::Exception& exception)
    {
        failed(exception);
    }
    return -1;
}

void MediaInfoBlacklist::endAnalyze(Poco::Int64 id)
{
    // startAnalyze returned -1 because nothing was recorded, so there is no row to delete.
    if (id == -1)
        return;
    Poco::Mutex::ScopedLock lock(m_lock);
    try
    {
        Connection connection(this);
        SQLite::Database& database = getDatabase();
        SQLite::ScopedTransaction transaction(database);
        SQLite::Statement remove(database, "delete from currently_analyzed where id = ?");
        remove.bind(1, id);
        remove.exec();
        transaction.commit();
    }
    catch (const SQLite::Exception& exception)
    {
        failed(exception);
    }
}

} // namespace Ombrik::Talveen::Model
