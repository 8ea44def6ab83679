#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/String.h"

#include <Poco/Types.h>

struct sqlite3;

namespace Ombrik::SQLite {

class Column;

// One open SQLite connection. Used by one thread at a time.
class Database
{
public:
    OMBRIK_DECLARE_LOGGER();

    // Opens with sqlite3_open_v2 and the flags; throws Exception with SQLite's text.
    Database(const Foundation::String& path, int flags);
    // Closes; a failure is logged, never thrown.
    virtual ~Database();

    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs the SQL (rows it returns are discarded); returns the number of changed rows.
    int exec(const Foundation::String& sql);
    // Column 0 of the first row of the query.
    Column queryColumn(const Foundation::String& sql);
    Poco::Int64 lastInsertRowId() const;
    void setBusyTimeout(int milliseconds);
    bool tableExists(const Foundation::String& name);

    const Foundation::String& path() const noexcept { return m_path; }
    sqlite3* handle() const noexcept { return m_handle; }

    // Throws Exception with sqlite3_errmsg of the connection when code is not 0.
    static void check(sqlite3* handle, int code);

private:
    sqlite3* m_handle = nullptr;
    Foundation::String m_path;
};

} // namespace Ombrik::SQLite
