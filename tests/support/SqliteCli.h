#pragma once

#include <string>

namespace Ombrik::TestSupport {

// Output and error text of the sqlite3 command on the file, trimmed.
std::string sqliteCli(const std::string& file, const std::string& sql);

// Whether the sqlite3 command runs here.
bool haveSqliteCli();

} // namespace Ombrik::TestSupport
