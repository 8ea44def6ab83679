#pragma once

#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Timestamp.h>
#include <Poco/Types.h>

#include <memory>

struct sqlite3;
struct sqlite3_stmt;

namespace Ombrik::SQLite {

// One column of a statement's current row. Keeps the statement alive: the statement is
// finalized when the Statement object and every Column taken from it are gone. Getters
// with a default return it when the value is NULL.
class Column
{
public:
    Column(const Column& other);
    Column& operator=(const Column& other);
    virtual ~Column();

    bool isNull() const;
    int getInt(int defaultValue) const;
    long getLong(long defaultValue) const;
    Poco::Int64 getInt64(Poco::Int64 defaultValue) const;
    double getDouble(double defaultValue) const;
    float getFloat(float defaultValue) const;
    Foundation::String getString(const Foundation::String& defaultValue) const;
    // Empty for NULL.
    Foundation::String getString() const;
    // From the integer microseconds since the epoch.
    Poco::Timestamp getTimestamp(const Poco::Timestamp& defaultValue) const;
    // Empties out; false for NULL, else appends the bytes and returns true.
    bool getBlob(Foundation::Vector<unsigned char>& out) const;
    // For NULL empties the optional and returns false; else fills a new vector.
    bool getBlob(std::unique_ptr<Foundation::Vector<unsigned char>>& out) const;

private:
    friend class Statement;
    Column(sqlite3* connection, sqlite3_stmt* statement, int* finalizeCounter, int index);

    sqlite3* m_connection;
    sqlite3_stmt* m_statement;
    int* m_finalizeCounter;
    int m_index;
};

} // namespace Ombrik::SQLite
