/*
 * Generates the definitions of the SQLite wrapper's exception class through a macro.
 */
#include "Server/SQLite/Exception.h"

namespace Ombrik::SQLite {

OMBRIK_IMPLEMENT_EXCEPTION(Exception, Poco::RuntimeException, "SQLiteException")

} // namespace Ombrik::SQLite
