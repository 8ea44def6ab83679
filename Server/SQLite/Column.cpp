/*
 * Reads typed values from one column of a SQLite row. Each Column is one holder in a counter
 * shared with its Statement and the other Columns taken from it; construction and copying add one,
 * and destruction gives one up through Statement::releaseStatement(). Values are not stored: a
 * getter asks SQLite for the row the statement is on now, so read them before the next step.
 */
#include "Server/SQLite/Column.h"

#include "Server/SQLite/Statement.h"

#include <sqlite3.h>

namespace Ombrik::SQLite {

using Foundation::String;
using Foundation::Vector;

Column::Column(sqlite3* connection, sqlite3_stmt* statement, int* finalizeCounter, int index)
    : m_connection(connection), m_statement(statement), m_finalizeCounter(finalizeCounter), m_index(index)
{
    ++*m_finalizeCounter;
}

Column::Column(const Column& other)
    : m_connection(other.m_connection),
      m_statement(other.m_statement),
      m_finalizeCounter(other.m_finalizeCounter),
      m_index(other.m_index)
{
    ++*m_finalizeCounter;
}

Column& Column::operator=(const Column& other)
{
    if (this != &other) {
        // The new hold is taken before the old one is released. For two columns of one statement
        // with a counter of 2 it goes 2, 3, 2.
        ++*other.m_finalizeCounter;
        Statement::releaseStatement(m_connection, m_statement, m_finalizeCounter);
        m_connection = other.m_connection;
        m_statement = other.m_statement;
        m_finalizeCounter = other.m_finalizeCounter;
        m_index = other.m_index;
    }
    return *this;
}

Column::~Column()
{
    Statement::releaseStatement(m_connection, m_statement, m_finalizeCounter);
}

// The getters ask this before fetching the value: SQLite would turn NULL into 0, and the reported
// type is no longer reliable after a conversion.
bool Column::isNull() const
{
    return sqlite3_column_type(m_statement, m_index) == SQLITE_NULL;
}

int Column::getInt(int defaultValue) const
{
    return isNull() ? defaultValue : sqlite3_column_int(m_statement, m_index);
}

long Column::getLong(long defaultValue) const
{
    return isNull() ? defaultValue : static_cast<long>(sqlite3_column_int64(m_statement, m_index));
}

Poco::Int64 Column::getInt64(Poco::Int64 defaultValue) const
{
    return isNull() ? defaultValue : sqlite3_column_int64(m_statement, m_index);
}

double Column::getDouble(double defaultValue) const
{
    return isNull() ? defaultValue : sqlite3_column_double(m_statement, m_index);
}

float Column::getFloat(float defaultValue) const
{
    return isNull() ? defaultValue : static_cast<float>(sqlite3_column_double(m_statement, m_index));
}

String Column::getString(const String& defaultValue) const
{
    if (isNull()) {
        return defaultValue;
    }
    // SQLite converts other types to text here, so the integer 5 reads as "5".
    return String(reinterpret_cast<const char*>(sqlite3_column_text(m_statement, m_index)));
}

String Column::getString() const
{
    return getString(String());
}

// The inverse of Statement's Timestamp bind: a stored 1500000 is 1.5 seconds after the epoch.
Poco::Timestamp Column::getTimestamp(const Poco::Timestamp& defaultValue) const
{
    return isNull() ? defaultValue : Poco::Timestamp(sqlite3_column_int64(m_statement, m_index));
}

bool Column::getBlob(Vector<unsigned char>& out) const
{
    out->clear();
    if (isNull()) {
        return false;
    }
    // Fetch the pointer before the size, since fetching the blob may convert the value. A
    // zero-length blob gives a null pointer: out stays empty, yet the result is true, which sets
    // it apart from NULL.
    const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(m_statement, m_index));
    int size = sqlite3_column_bytes(m_statement, m_index);
    if (data && size > 0) {
        out->insert(out->end(), data, data + size);
    }
    return true;
}

// A null pointer means NULL, while an empty vector means a blob of zero length.
bool Column::getBlob(std::unique_ptr<Vector<unsigned char>>& out) const
{
    if (isNull()) {
        out.reset();
        return false;
    }
    out = std::make_unique<Vector<unsigned char>>();
    return getBlob(*out);
}

} // namespace Ombrik::SQLite
