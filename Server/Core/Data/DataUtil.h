#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"
#include "Server/SQLite/Database.h"

#include <Poco/Exception.h>
#include <Poco/Mutex.h>
#include <Poco/Types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

namespace Ombrik::SQLite {
class Statement;
}

namespace Ombrik::Talveen::Data {

// Base of every database file: keeps a one-row table schema_version, creates the schema of
// a new file and migrates (by default drops and re-creates) one whose stored version
// differs, opens lazily with foreign keys on, serialises all access through a Connection and
// closes the file after an idle time through the run loop.
//
// A store operation opens a Connection, works through getDatabase() and, on an
// Ombrik::SQLite::Exception, logs it, lets the Connection end and calls handleException,
// which deletes a file that SQLite reports as malformed so that the next use starts afresh.
class DatabaseAccess : public Foundation::RefCountedObject
{
public:
    OMBRIK_DECLARE_LOGGER();

    static constexpr long kIdleCloseMilliseconds = 300000;
    // How long a statement waits for a lock that another connection or process holds before
    // it fails with "database is locked".
    static constexpr int kBusyTimeoutMilliseconds = 5000;

    // Holds the access mutex for its life and the database open. A Connection made inside
    // another on the same thread does nothing.
    class Connection
    {
    public:
        explicit Connection(DatabaseAccess* access);
        ~Connection();
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

    private:
        bool m_owns = false;
        DatabaseAccess* m_access;
    };

    DatabaseAccess(int schemaVersion, const Foundation::String& path);
    ~DatabaseAccess() override;

    // The open database; Ombrik::SQLite::Exception when there is none.
    SQLite::Database& getDatabase();
    // One run of a statement that the open database keeps prepared from its first use until
    // it closes. The run starts with every parameter NULL and is reset when the Prepared ends,
    // so that no read stays open. Only under a Connection; one run at a time per SQL text.
    class Prepared
    {
    public:
        Prepared(DatabaseAccess* access, const char* sql);
        ~Prepared();
        Prepared(const Prepared&) = delete;
        Prepared& operator=(const Prepared&) = delete;

        SQLite::Statement& operator*() const { return *m_statement; }
        SQLite::Statement* operator->() const { return m_statement; }

    private:
        SQLite::Statement* m_statement;
    };

    // Removes the file of a database that SQLite reports as malformed (also one whose schema
    // it cannot read); ignores every other error.
    virtual void handleException(const Poco::Exception& exception);

    // Closes the database and removes the file.
    void deleteDatabase();

    const Foundation::String& path() const noexcept { return m_path; }
    int schemaVersion() const noexcept { return m_schemaVersion; }

    // Test hook: the idle time before the database is closed.
    static void setIdleCloseMilliseconds(long milliseconds);

protected:
    // For a file whose writes must outlive a crash of the process but need not outlive one of
    // the machine (a cache that analysis fills again, the record of a running analysis): its
    // commits are left to the operating system instead of being synced to the disk, which
    // costs several disk flushes per commit. Call before the first Connection.
    void setCommitsSynced(bool synced) { m_commitsSynced = synced; }

    // Removes every table, index, view and trigger; the file stays.
    virtual void dropSchema();
    virtual void createSchema() = 0;
    // By default drops the schema and creates it anew: the data is lost.
    virtual void migrateSchema(int fromVersion, int toVersion);
    virtual void storeSchemaVersion();

    void checkSchema();
    void doInitSchema();
    // The file and its journal, write-ahead log and shared-memory companions.
    void removeDatabaseFiles();

private:
    void closeIdleConnection();
    void cancelIdleClose();
    // Under the access mutex.
    void scheduleIdleClose(long milliseconds);
    // Finalizes the kept statements, which SQLite requires before it closes the file.
    void closeDatabase();
    // Whether the open file has lost its last name (removed by hand or by removeDatabaseFiles):
    // an fstat of a handle kept on it, rather than a look-up of the path at every Connection.
    bool fileRemoved() const;
    SQLite::Statement& preparedStatement(const char* sql);

    std::unique_ptr<SQLite::Database> m_database;
    std::chrono::steady_clock::time_point m_lastUse;
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> m_statements;
    // An O_PATH handle on the open file, -1 when there is none.
    int m_fileHandle = -1;
    bool m_inUse = false;
    bool m_commitsSynced = true;
    std::atomic<Poco::Int64> m_idleTaskId{0};
    int m_schemaVersion;
    Foundation::String m_path;
    int m_openFlags;
    Poco::Mutex m_mutex;
};

} // namespace Ombrik::Talveen::Data
