/*
 * Opens and closes a SQLite connection and runs SQL on it, either directly or through a
 * short-lived Statement. SQLite's result codes pass through check(), which turns a failure into an
 * Exception carrying the connection's latest message.
 */
#include "Server/SQLite/Database.h"

#include "Server/SQLite/Column.h"
#include "Server/SQLite/Exception.h"
#include "Server/SQLite/Statement.h"

#include <sqlite3.h>

namespace Ombrik::SQLite {

using Foundation::String;

OMBRIK_DEFINE_LOGGER(Ombrik::SQLite::Database, "sqlite")

void Database::check(sqlite3* handle, int code)
{
    if (code != SQLITE_OK) {
        throw Exception(sqlite3_errmsg(handle));
    }
}

Database::Database(const String& path, int flags) : m_path(path)
{
    int code = sqlite3_open_v2(path.c_str(), &m_handle, flags, nullptr);
    if (code != SQLITE_OK) {
        // Without a handle SQLite ran out of memory before it could make one.
        std::string message = m_handle ? sqlite3_errmsg(m_handle) : sqlite3_errstr(code);
        // A failed open can still leave a handle, and the destructor won't run after a throwing
        // constructor, so it is closed here. The message was copied first because its memory
        // belongs to the connection.
        sqlite3_close(m_handle);
        m_handle = nullptr;
        throw Exception(message);
    }
}

Database::~Database()
{
    // SQLite refuses to close while statements are not finalized, so Statements and their Columns
    // must be gone before this.
    if (sqlite3_close(m_handle) != SQLITE_OK) {
        OMBRIK_LOG(Error, "Could not close database: %s", sqlite3_errmsg(m_handle));
    }
}

int Database::exec(const String& sql)
{
    check(m_handle, sqlite3_exec(m_handle, sql.c_str(), nullptr, nullptr, nullptr));
    // Counts only the latest INSERT, UPDATE or DELETE; other SQL leaves the earlier count in
    // place.
    return sqlite3_changes(m_handle);
}

Column Database::queryColumn(const String& sql)
{
    Statement statement(*this, sql);
    statement.step();
    // The Column keeps the statement alive after the local Statement is destroyed. If the query
    // gave no row, column() throws.
    return statement.column(0);
}

Poco::Int64 Database::lastInsertRowId() const
{
    return sqlite3_last_insert_rowid(m_handle);
}

void Database::setBusyTimeout(int milliseconds)
{
    check(m_handle, sqlite3_busy_timeout(m_handle, milliseconds));
}

// The comparison is case-sensitive, so "Users" does not find a table created as "users".
bool Database::tableExists(const String& name)
{
    Statement statement(*this, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?");
    statement.bind(1, name);
    return statement.step() && statement.column(0).getInt(0) == 1;
}

} // namespace Ombrik::SQLite
