/*
 * Ties a SQLite transaction to a scope, so that leaving it early through a return or an exception
 * undoes the changes.
 */
#include "Server/SQLite/ScopedTransaction.h"

#include "Server/SQLite/Database.h"
#include "Server/SQLite/Exception.h"

namespace Ombrik::SQLite {

OMBRIK_DEFINE_LOGGER(Ombrik::SQLite::ScopedTransaction, "sqlite")

ScopedTransaction::ScopedTransaction(Database& database) : m_database(&database)
{
    m_database->exec("BEGIN");
}

ScopedTransaction::~ScopedTransaction()
{
    if (m_committed) {
        return;
    }
    try {
        m_database->exec("ROLLBACK");
    } catch (const Exception& e) {
        OMBRIK_LOG(Error, "Could not perform rollback: %s", e.displayText().c_str());
    }
}

int ScopedTransaction::commit()
{
    if (m_committed) {
        throw Exception("Transaction already commited");
    }
    int changes = m_database->exec("COMMIT");
    // Set only after COMMIT succeeded: if it throws, the destructor still rolls back.
    m_committed = true;
    return changes;
}

} // namespace Ombrik::SQLite
