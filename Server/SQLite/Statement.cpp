/*
 * Prepares one SQL statement, binds its parameters, runs it and hands out columns of the current
 * row. Two flags guard the order of calls: m_hasRow lets column() work only after a step that gave
 * a row, and m_needsReset blocks another run after the end until reset() or restart(). The typed
 * binds go through check(), which returns the statement so that calls can be chained. The SQLite
 * statement is shared with the Columns through a heap counter and may outlive this object.
 */
#include "Server/SQLite/Statement.h"

#include "Server/SQLite/Database.h"
#include "Server/SQLite/Exception.h"

#include <sqlite3.h>

#include <cstdio>

namespace Ombrik::SQLite {

using Foundation::String;

OMBRIK_DEFINE_LOGGER(Ombrik::SQLite::Statement, "sqlite")

Statement::Statement(Database& database, const String& sql) : m_connection(database.handle()), m_sql(sql)
{
    // No tail pointer is passed, so only the first statement of the SQL text is compiled and the
    // rest is ignored.
    Database::check(m_connection, sqlite3_prepare_v2(m_connection, m_sql.c_str(), static_cast<int>(m_sql.length()),
                                                     &m_statement, nullptr));
    m_columnCount = sqlite3_column_count(m_statement);
    // The count starts at 1 for this object. It is allocated last, so a failed prepare, which
    // throws above, leaves no counter behind.
    m_finalizeCounter = new int(1);
}

Statement::~Statement()
{
    releaseStatement(m_connection, m_statement, m_finalizeCounter);
}

// Works without a Statement object, because the last holder may be a Column. With a Statement and
// two Columns the counter is 3, and the third release finalizes. The connection must still be open
// then.
void Statement::releaseStatement(sqlite3* connection, sqlite3_stmt* statement, int* finalizeCounter)
{
    if (--*finalizeCounter > 0) {
        return;
    }
    delete finalizeCounter;
    // SQLite returns the error of the latest failed run here, though the statement is finalized
    // all the same. An error already thrown by step() can therefore be logged again.
    if (sqlite3_finalize(statement) != SQLITE_OK) {
        OMBRIK_SLOG(Error, "Could not finalize statement: %s", sqlite3_errmsg(connection));
    }
}

Statement& Statement::check(int code)
{
    Database::check(m_connection, code);
    return *this;
}

bool Statement::step()
{
    // SQLite would quietly start the statement over if stepped after its end, so a loop running
    // one step too far would see the first row again.
    if (m_needsReset) {
        throw Exception("Statement needs to be reset");
    }
    int code = sqlite3_step(m_statement);
    if (code == SQLITE_ROW) {
        m_hasRow = true;
        return true;
    }
    if (code == SQLITE_DONE) {
        m_hasRow = false;
        m_needsReset = true;
        return false;
    }
    m_hasRow = false;
    m_needsReset = false;
    throw Exception(sqlite3_errmsg(m_connection));
}

int Statement::exec()
{
    if (m_needsReset) {
        throw Exception("Statement need to be reseted");
    }
    int code = sqlite3_step(m_statement);
    if (code == SQLITE_DONE) {
        m_hasRow = false;
        m_needsReset = true;
        return sqlite3_changes(m_connection);
    }
    m_hasRow = false;
    m_needsReset = false;
    // A row means the SQL was a query; the row is not made available, since m_hasRow is already
    // false.
    if (code == SQLITE_ROW) {
        throw Exception("exec() does not expect results");
    }
    throw Exception(sqlite3_errmsg(m_connection));
}

void Statement::reset()
{
    // The flags are cleared first because sqlite3_reset() repeats the error of the previous run,
    // which check() then throws. The reset has happened by then. The streaming position is not
    // touched: after three streamed values it stays at 4, so bind by index or use restart() to
    // stream again.
    m_hasRow = false;
    m_needsReset = false;
    check(sqlite3_reset(m_statement));
}

void Statement::restart()
{
    m_hasRow = false;
    m_needsReset = false;
    m_nextBindIndex = 1;
    // The result is ignored on purpose, as it only repeats the previous run's error.
    sqlite3_reset(m_statement);
    check(sqlite3_clear_bindings(m_statement));
}

// Indexes are 0-based, unlike parameters: with three columns 0 to 2 are accepted. The new Column
// adds itself to the counter.
Column Statement::column(int index)
{
    if (!m_hasRow) {
        throw Exception("No row to get a column from");
    }
    if (index < 0 || index >= m_columnCount) {
        throw Exception("Column index out of range");
    }
    return Column(m_connection, m_statement, m_finalizeCounter, index);
}

Column Statement::column(const String& name)
{
    // With duplicate names the lowest index wins. The name is looked up before the row is checked,
    // so without a row an unknown name still reports "Unknown column".
    for (int index = 0; index < m_columnCount; ++index) {
        const char* columnName = sqlite3_column_name(m_statement, index);
        if (columnName && name == columnName) {
            return column(index);
        }
    }
    char message[80];
    // snprintf cuts the text to fit: names of up to 62 bytes appear whole, longer ones lose their
    // end and the closing quote.
    std::snprintf(message, sizeof(message), "Unknown column '%s'", name.c_str());
    throw Exception(message);
}

Statement& Statement::bind(int index, const Blob& blob, bool copy)
{
    const void* data = blob.isEmpty() ? nullptr : blob->data();
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once; SQLITE_STATIC makes it read the
    // caller's memory during the run.
    return check(sqlite3_bind_blob64(m_statement, index, data, blob.size(), copy ? SQLITE_TRANSIENT : SQLITE_STATIC));
}

Statement& Statement::bind(int index, const String& value)
{
    // SQLite copies the text, so temporaries such as those of the const char* overloads may be
    // gone before the step.
    return check(sqlite3_bind_text64(m_statement, index, value.c_str(), value.length(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Statement& Statement::bind(int index, const Poco::Timestamp& value)
{
    return check(sqlite3_bind_int64(m_statement, index, value.epochMicroseconds()));
}

// An index outside the statement's parameters, or a bind between a step and the next reset, is
// refused by SQLite and thrown by check().
Statement& Statement::bind(int index, int value)
{
    return check(sqlite3_bind_int(m_statement, index, value));
}

Statement& Statement::bind(int index, double value)
{
    return check(sqlite3_bind_double(m_statement, index, value));
}

Statement& Statement::bind(int index, Poco::Int64 value)
{
    return check(sqlite3_bind_int64(m_statement, index, value));
}

Statement& Statement::bindNull(int index)
{
    return check(sqlite3_bind_null(m_statement, index));
}

// The name includes its prefix, as in ":id". An unknown name gives 0, which is never a valid
// index, so the bind that follows throws.
int Statement::parameterIndex(const String& name) const
{
    return sqlite3_bind_parameter_index(m_statement, name.c_str());
}

Statement& Statement::bind(const String& name, const Blob& blob, bool copy)
{
    return bind(parameterIndex(name), blob, copy);
}

Statement& Statement::bind(const String& name, const String& value)
{
    return bind(parameterIndex(name), value);
}

Statement& Statement::bind(const String& name, const char* value)
{
    return bind(parameterIndex(name), String(value));
}

Statement& Statement::bind(const String& name, const Poco::Timestamp& value)
{
    return bind(parameterIndex(name), value);
}

Statement& Statement::bind(const String& name, int value)
{
    return bind(parameterIndex(name), value);
}

Statement& Statement::bind(const String& name, double value)
{
    return bind(parameterIndex(name), value);
}

Statement& Statement::bind(const String& name, Poco::Int64 value)
{
    return bind(parameterIndex(name), value);
}

Statement& Statement::bindNull(const String& name)
{
    return bindNull(parameterIndex(name));
}

// The optional binds choose between the plain overload and bindNull(), so the parameter is always
// set and no value from an earlier run remains.
Statement& Statement::bind(int index, const std::unique_ptr<String>& value)
{
    return value ? bind(index, *value) : bindNull(index);
}

Statement& Statement::bind(int index, const std::unique_ptr<double>& value)
{
    return value ? bind(index, *value) : bindNull(index);
}

Statement& Statement::bind(int index, const std::unique_ptr<Blob>& value)
{
    return value ? bind(index, *value, true) : bindNull(index);
}

Statement& Statement::bind(int index, const std::unique_ptr<Poco::Timestamp>& value)
{
    return value ? bind(index, *value) : bindNull(index);
}

Statement& Statement::bind(int index, const std::unique_ptr<Poco::Int64>& value)
{
    return value ? bind(index, *value) : bindNull(index);
}

Statement& Statement::bind(int index, const std::unique_ptr<bool>& value)
{
    return value ? bind(index, *value ? 1 : 0) : bindNull(index);
}

Statement& Statement::operator<<(const Blob& blob)
{
    // The position advances only after a successful bind; if it throws, the next value goes to the
    // same parameter. Streaming 5 and then "x" into a fresh statement fills parameters 1 and 2 and
    // leaves the position at 3.
    bind(m_nextBindIndex, blob, true);
    ++m_nextBindIndex;
    return *this;
}

Statement& Statement::operator<<(const String& value)
{
    bind(m_nextBindIndex, value);
    ++m_nextBindIndex;
    return *this;
}

// Without this overload a string literal would convert to bool, which C++ prefers to a conversion
// to String, and would be bound as 1.
Statement& Statement::operator<<(const char* value)
{
    return *this << String(value);
}

Statement& Statement::operator<<(const Poco::Timestamp& value)
{
    bind(m_nextBindIndex, value);
    ++m_nextBindIndex;
    return *this;
}

Statement& Statement::operator<<(int value)
{
    bind(m_nextBindIndex, value);
    ++m_nextBindIndex;
    return *this;
}

Statement& Statement::operator<<(double value)
{
    bind(m_nextBindIndex, value);
    ++m_nextBindIndex;
    return *this;
}

Statement& Statement::operator<<(Poco::Int64 value)
{
    bind(m_nextBindIndex, value);
    ++m_nextBindIndex;
    return *this;
}

Statement& Statement::operator<<(bool value)
{
    // The int overload advances the position, so it must not be advanced here as well.
    return *this << (value ? 1 : 0);
}

} // namespace Ombrik::SQLite
