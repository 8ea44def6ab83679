#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"
#include "Server/SQLite/Column.h"

#include <Poco/Timestamp.h>
#include <Poco/Types.h>

#include <memory>

struct sqlite3;
struct sqlite3_stmt;

namespace Ombrik::SQLite {

class Database;

// One prepared statement, used once: bind, then exec(), or step() while it returns true,
// reading columns after each; a second run needs reset(). Parameters are 1-based; fill them
// either by index or by streaming (operator<<) in parameter order. Every SQLite error
// throws Exception with SQLite's text.
class Statement
{
public:
    OMBRIK_DECLARE_LOGGER();

    using Blob = Foundation::Vector<unsigned char>;

    Statement(Database& database, const Foundation::String& sql);
    // Finalizes unless a Column still holds the statement; failures are logged.
    virtual ~Statement();

    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // True while a row is produced; after the end a further step throws.
    bool step();
    // For statements without rows; returns the number of changed rows.
    int exec();
    // Makes the statement runnable again; bindings stay.
    void reset();
    // Makes the statement runnable again with every parameter NULL and streaming back at the
    // first; an error of the previous run, already reported by its step, is not raised again.
    void restart();

    Column column(int index);
    // The first result column whose name matches byte for byte.
    Column column(const Foundation::String& name);

    // An empty blob binds NULL. Without copy the blob must outlive the step.
    Statement& bind(int index, const Blob& blob, bool copy);
    Statement& bind(int index, const Foundation::String& value);
    Statement& bind(int index, const char* value) { return bind(index, Foundation::String(value)); }
    Statement& bind(int index, const Poco::Timestamp& value);
    Statement& bind(int index, int value);
    Statement& bind(int index, double value);
    // long is 64 bits here, the same type as Poco::Int64.
    Statement& bind(int index, Poco::Int64 value);
    Statement& bindNull(int index);

    Statement& bind(const Foundation::String& name, const Blob& blob, bool copy);
    Statement& bind(const Foundation::String& name, const Foundation::String& value);
    Statement& bind(const Foundation::String& name, const char* value);
    Statement& bind(const Foundation::String& name, const Poco::Timestamp& value);
    Statement& bind(const Foundation::String& name, int value);
    Statement& bind(const Foundation::String& name, double value);
    Statement& bind(const Foundation::String& name, Poco::Int64 value);
    Statement& bindNull(const Foundation::String& name);

    // Optional values: a null pointer binds NULL; a blob is copied, a bool binds 0 or 1.
    Statement& bind(int index, const std::unique_ptr<Foundation::String>& value);
    Statement& bind(int index, const std::unique_ptr<double>& value);
    Statement& bind(int index, const std::unique_ptr<Blob>& value);
    Statement& bind(int index, const std::unique_ptr<Poco::Timestamp>& value);
    Statement& bind(int index, const std::unique_ptr<Poco::Int64>& value);
    Statement& bind(int index, const std::unique_ptr<bool>& value);

    // Binds at the next parameter; a blob is copied, a bool binds 0 or 1.
    Statement& operator<<(const Blob& blob);
    Statement& operator<<(const Foundation::String& value);
    Statement& operator<<(const char* value);
    Statement& operator<<(const Poco::Timestamp& value);
    Statement& operator<<(int value);
    Statement& operator<<(double value);
    Statement& operator<<(Poco::Int64 value);
    Statement& operator<<(bool value);
    template <class T>
    Statement& operator<<(const std::unique_ptr<T>& value)
    {
        bind(m_nextBindIndex, value);
        ++m_nextBindIndex;
        return *this;
    }

    const Foundation::String& sql() const noexcept { return m_sql; }
    int columnCount() const noexcept { return m_columnCount; }

    // Gives up one holder of a statement; the last one finalizes it.
    static void releaseStatement(sqlite3* connection, sqlite3_stmt* statement, int* finalizeCounter);

private:
    int parameterIndex(const Foundation::String& name) const;
    Statement& check(int code);

    sqlite3_stmt* m_statement = nullptr;
    int* m_finalizeCounter = nullptr;
    sqlite3* m_connection;
    Foundation::String m_sql;
    int m_columnCount = 0;
    bool m_hasRow = false;
    bool m_needsReset = false;
    int m_nextBindIndex = 1;
};

} // namespace Ombrik::SQLite
