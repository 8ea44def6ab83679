#pragma once

#include "Server/Core/Logging/Logging.h"

namespace Ombrik::SQLite {

class Database;

// BEGIN on construction; ROLLBACK on destruction unless commit() ran. A failing rollback is
// logged, never thrown.
class ScopedTransaction
{
public:
    OMBRIK_DECLARE_LOGGER();

    explicit ScopedTransaction(Database& database);
    virtual ~ScopedTransaction();

    ScopedTransaction(const ScopedTransaction&) = delete;
    ScopedTransaction& operator=(const ScopedTransaction&) = delete;

    // COMMIT; returns the change count. A second call throws.
    int commit();

private:
    Database* m_database;
    bool m_committed = false;
};

} // namespace Ombrik::SQLite
