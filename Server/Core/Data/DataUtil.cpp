/*
 * Keeps one SQLite file open across many short uses and closes it once it has gone unused. The
 * outermost Connection takes the mutex, reopens the file if it is closed or was deleted, and
 * checks the schema. Inside it, statements come from a cache that lives as long as the open
 * database. When the Connection ends it notes the time and makes sure one run loop task is
 * pending, which later closes the file or waits for the remaining time. Deleting the file needs no
 * extra signal, since the next Connection notices the missing link and starts afresh.
 */
#include "Server/Core/Data/DataUtil.h"

#include "Server/Foundation/Callback.h"
#include "Server/Foundation/DoNothingOwnershipPolicy.h"
#include "Server/Foundation/ReferenceOwnershipPolicy.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/SQLite/Exception.h"
#include "Server/SQLite/Statement.h"

#include <Poco/File.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Ombrik::Talveen::Data {

using Foundation::String;

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Data::DatabaseAccess, "core.databaseAccess")

namespace {

// Shared by every DatabaseAccess and read under each object's own mutex, so it is atomic rather
// than guarded.
std::atomic<long> idleCloseMilliseconds{DatabaseAccess::kIdleCloseMilliseconds};

const char* const kCreateVersionTable = "create table if not exists schema_version (version integer)";

// What SQLite says of a damaged file, and of a file whose schema it cannot read.
bool reportsMalformedFile(const std::string& text)
{
    return text.find("database disk image is malformed") != std::string::npos ||
           text.find("malformed database schema") != std::string::npos;
}

const char* const kCompanionSuffixes[] = {"-journal", "-wal", "-shm"};

// Gives a file of ours mode 0600 when it allows more; links and other owners' files are left.
void restrictToOwner(const std::string& path)
{
    // lstat looks at a link itself, so S_ISREG rejects it. The mode must be exactly 0600: 0644 is
    // narrowed, and 0400 also becomes 0600.
    struct stat data;
    if (::lstat(path.c_str(), &data) == 0 && S_ISREG(data.st_mode) && data.st_uid == ::geteuid() &&
        (data.st_mode & 07777) != (S_IRUSR | S_IWUSR)) {
        ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
    }
}

// The database file and its companions are the user's alone: a new file is made with mode
// 0600 before SQLite opens it (the journals SQLite makes later take the file's mode), and
// files left with wider modes are narrowed.
void restrictDatabaseFiles(const std::string& path)
{
    // Without O_EXCL or O_TRUNC an existing file keeps its content. A failure is not reported
    // here, as SQLite's own open follows.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
        ::close(fd);
    }
    // The mode given to open applies only to a file it creates, so an existing one is corrected
    // here.
    restrictToOwner(path);
    for (const char* suffix : kCompanionSuffixes) {
        restrictToOwner(path + suffix);
    }
}

} // namespace

void DatabaseAccess::setIdleCloseMilliseconds(long milliseconds)
{
    idleCloseMilliseconds = milliseconds;
}

// Opens nothing. The schema check calls the pure virtual createSchema, which a base constructor
// could not reach, so it waits for the first Connection.
DatabaseAccess::DatabaseAccess(int schemaVersion, const String& path)
    : m_schemaVersion(schemaVersion), m_path(path), m_openFlags(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
{
}

DatabaseAccess::~DatabaseAccess()
{
    cancelIdleClose();
    Poco::Mutex::ScopedLock lock(m_mutex);
    closeDatabase();
}

void DatabaseAccess::cancelIdleClose()
{
    Poco::Int64 taskId = m_idleTaskId.load();
    if (taskId == 0) {
        return;
    }
    try {
        Foundation::RunLoop::instance().cancel(taskId);
    } catch (const Poco::IllegalStateException&) {
        // The run loop has been shut down (a store released at process exit), and its
        // pending tasks went with it.
    }
}

DatabaseAccess::Connection::Connection(DatabaseAccess* access) : m_access(access)
{
    // Held until the destructor, so other threads wait for the whole life of a Connection.
    // Poco::Mutex is recursive: a nested Connection gets in, sees m_inUse and leaves m_owns false.
    access->m_mutex.lock();
    try {
        if (access->m_inUse) {
            return;
        }
        if (access->m_database && access->fileRemoved()) {
            access->closeDatabase();
        }
        if (!access->m_database) {
            restrictDatabaseFiles(access->m_path.str());
            // Kept in a local until the settings succeed. If one throws, m_database stays null and
            // the next Connection tries the opening again.
            auto database = std::make_unique<SQLite::Database>(access->m_path, access->m_openFlags);
            database->setBusyTimeout(kBusyTimeoutMilliseconds);
            // SQLite keeps this setting per connection, not in the file, so every opening repeats
            // it.
            database->exec("PRAGMA foreign_keys = ON;");
            if (!access->m_commitsSynced) {
                database->exec("PRAGMA synchronous = OFF;");
            }
            // Must come before checkSchema, which reaches the database through getDatabase and
            // would otherwise get an exception.
            access->m_database = std::move(database);
            access->m_fileHandle = ::open(access->m_path.c_str(), O_PATH | O_CLOEXEC);
            access->checkSchema();
        }
        m_owns = true;
        access->m_inUse = true;
    } catch (...) {
        // A constructor that throws gets no destructor call, so the lock has to be released here.
        access->m_mutex.unlock();
        throw;
    }
}

DatabaseAccess::Connection::~Connection()
{
    // Only the outermost Connection ends the use; a nested one just gives back its level of the
    // recursive lock.
    if (m_owns) {
        m_access->m_inUse = false;
        m_access->m_lastUse = std::chrono::steady_clock::now();
        // One pending idle close serves a burst of Connections: it looks again when it fires.
        if (m_access->m_idleTaskId == 0) {
            m_access->scheduleIdleClose(idleCloseMilliseconds.load());
        }
    }
    m_access->m_mutex.unlock();
}

void DatabaseAccess::scheduleIdleClose(long milliseconds)
{
    try {
        Poco::Int64 taskId = 0;
        Foundation::RunLoop::instance().schedule(
            Foundation::Callback<void>(this, &DatabaseAccess::closeIdleConnection,
                                       Foundation::DoNothingOwnershipPolicy<DatabaseAccess>(),
                                       Foundation::ReferenceOwnershipPolicy<DatabaseAccess>()),
            milliseconds, &taskId);
        // The caller's mutex holds back closeIdleConnection until this is stored, so even a task
        // that fires at once resets the id afterwards and not before.
        m_idleTaskId = taskId;
    } catch (const Poco::Exception& e) {
        // Without a run loop nothing would close the file later, so close it now.
        OMBRIK_LOG(Error, "Could not schedule the idle close of %s: %s", m_path.c_str(), e.displayText().c_str());
        closeDatabase();
    }
}

SQLite::Database& DatabaseAccess::getDatabase()
{
    if (!m_database) {
        throw SQLite::Exception("No database available. Make sure to have a DatabaseAccess::Connection instance");
    }
    return *m_database;
}

SQLite::Statement& DatabaseAccess::preparedStatement(const char* sql)
{
    SQLite::Database& database = getDatabase();
    // Keyed by the SQL text, not the pointer. The Statement is held by pointer, so it stays put
    // when the map grows, until closeDatabase clears it.
    std::unique_ptr<SQLite::Statement>& statement = m_statements[sql];
    if (!statement) {
        try {
            statement = std::make_unique<SQLite::Statement>(database, sql);
        } catch (...) {
            m_statements.erase(sql);
            throw;
        }
    }
    return *statement;
}

DatabaseAccess::Prepared::Prepared(DatabaseAccess* access, const char* sql)
    : m_statement(&access->preparedStatement(sql))
{
}

DatabaseAccess::Prepared::~Prepared()
{
    try {
        // An exception leaving a destructor would end the process, so a failed reset is only
        // logged.
        m_statement->restart();
    } catch (const Poco::Exception& e) {
        OMBRIK_SLOG(Error, "Could not reset a statement: %s", e.displayText().c_str());
    }
}

void DatabaseAccess::closeDatabase()
{
    m_statements.clear();
    m_database.reset();
    if (m_fileHandle >= 0) {
        ::close(m_fileHandle);
        m_fileHandle = -1;
    }
}

bool DatabaseAccess::fileRemoved() const
{
    struct stat status;
    // Unlinking the file drops the count from 1 to 0 while the handle keeps the inode alive. A
    // rename leaves it at 1 and goes unnoticed. No handle or a failed fstat counts as removed,
    // which leads to a reopening.
    return m_fileHandle < 0 || ::fstat(m_fileHandle, &status) != 0 || status.st_nlink == 0;
}

void DatabaseAccess::checkSchema()
{
    try {
        OMBRIK_LOG(Log, "Checking schema version");
        SQLite::Database& database = getDatabase();
        database.exec(kCreateVersionTable);
        int stored = -1;
        {
            // Scoped so that the select is finalized before a migration, whose VACUUM SQLite
            // refuses while another statement is active.
            SQLite::Statement select(database, "select version from schema_version");
            if (select.step()) {
                stored = select.column(0).getInt(0);
            }
        }
        OMBRIK_LOG(Log, "Persistent schema version: %i, Current schema version: %i", stored, m_schemaVersion);
        // -1 means the table has no row. Any other difference migrates, downwards too: stored 5
        // with current 4 as well as stored 3.
        if (stored == -1) {
            doInitSchema();
        } else if (stored != m_schemaVersion) {
            OMBRIK_LOG(Info, "Migrating schema from %i to %i for %s", stored, m_schemaVersion, m_path.c_str());
            migrateSchema(stored, m_schemaVersion);
        }
    } catch (const Poco::Exception& e) {
        OMBRIK_LOG(Error, "Unexpected exception: %s, file: %s", e.displayText().c_str(), m_path.c_str());
    }
}

void DatabaseAccess::doInitSchema()
{
    OMBRIK_LOG(Info, "Initializing schema for %s", m_path.c_str());
    // Needed after dropSchema, which removed this table too. The version is stored last, so if
    // createSchema throws, the next opening finds no row and initializes again.
    getDatabase().exec(kCreateVersionTable);
    createSchema();
    storeSchemaVersion();
}

void DatabaseAccess::dropSchema()
{
    OMBRIK_LOG(Info, "Dropping schema for %s", m_path.c_str());
    // Deleting from sqlite_master needs writable_schema. Creating sqlite_sequence first lets its
    // delete succeed where no table used AUTOINCREMENT. VACUUM then rebuilds the file, and cannot
    // run inside a transaction.
    SQLite::Database& database = getDatabase();
    // Views and triggers go too: one left over names a dropped table, and SQLite then
    // refuses the whole schema.
    for (const char* sql : {"PRAGMA writable_schema = 1;", "create table if not exists sqlite_sequence(dummy integer);",
                            "delete from sqlite_sequence;", "delete from sqlite_master where type = 'trigger';",
                            "delete from sqlite_master where type = 'view';",
                            "delete from sqlite_master where type = 'index';",
                            "delete from sqlite_master where type = 'table';", "PRAGMA writable_schema = 0;",
                            "PRAGMA INTEGRITY_CHECK;", "VACUUM;", "PRAGMA INTEGRITY_CHECK;"}) {
        database.exec(sql);
    }
}

void DatabaseAccess::migrateSchema(int, int)
{
    dropSchema();
    doInitSchema();
}

void DatabaseAccess::storeSchemaVersion()
{
    SQLite::Database& database = getDatabase();
    // Keeps the table at one row; with an old 3 left beside a new 4, checkSchema could read the 3
    // and migrate again.
    SQLite::Statement(database, "delete from schema_version").exec();
    SQLite::Statement insert(database, "insert into schema_version values (?)");
    insert.bind(1, m_schemaVersion);
    insert.exec();
}

void DatabaseAccess::handleException(const Poco::Exception& exception)
{
    if (!reportsMalformedFile(exception.displayText())) {
        return;
    }
    OMBRIK_LOG(Error, "Database disk image %s is malformed :( Deleting file", m_path.c_str());
    try {
        // The database may still be open on the deleted file; the next Connection sees this
        // through fileRemoved and reopens.
        removeDatabaseFiles();
    } catch (const Poco::Exception& e) {
        OMBRIK_LOG(Error, "Error while removing file: %s", e.displayText().c_str());
    }
}

void DatabaseAccess::removeDatabaseFiles()
{
    // A journal left beside the file would be rolled back into the fresh file that takes its
    // place, so the companions go first.
    for (const char* suffix : kCompanionSuffixes) {
        Poco::File companion(m_path.str() + suffix);
        if (companion.exists()) {
            companion.remove(false);
        }
    }
    Poco::File file(m_path.str());
    if (file.exists()) {
        file.remove(false);
    }
}

void DatabaseAccess::closeIdleConnection()
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    // This task has fired, so the id is cleared first; otherwise no later Connection would
    // schedule another.
    m_idleTaskId = 0;
    if (m_inUse) {
        return;  // the Connection schedules again when it ends
    }
    const long idle = idleCloseMilliseconds.load();
    const auto unused = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_lastUse);
    if (m_database && unused.count() < idle) {
        // With a limit of 300000 and a last use 100000 ago, the task returns in 200000
        // milliseconds.
        scheduleIdleClose(idle - static_cast<long>(unused.count()));
        return;
    }
    closeDatabase();
}

void DatabaseAccess::deleteDatabase()
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    closeDatabase();
    try {
        removeDatabaseFiles();
    } catch (const Poco::Exception& e) {
        OMBRIK_LOG(Error, "Could not delete database: %s", e.displayText().c_str());
    }
}

} // namespace Ombrik::Talveen::Data
