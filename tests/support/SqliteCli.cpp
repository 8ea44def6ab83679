/*
 * Runs the sqlite3 command as a child process and returns what it printed; haveSqliteCli probes
 * the command through the same path.
 */
#include "tests/support/SqliteCli.h"

#include <Poco/Exception.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

namespace Ombrik::TestSupport {

std::string sqliteCli(const std::string& file, const std::string& sql)
{
    Poco::Pipe out;
    Poco::ProcessHandle process = Poco::Process::launch("sqlite3", {"-batch", file, sql}, nullptr, &out, &out);
    Poco::PipeInputStream stream(out);
    std::string text;
    // Reads to the end of the pipe before waiting for the exit: a child blocked on a full pipe
    // would not end.
    Poco::StreamCopier::copyToString(stream, text);
    process.wait();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

bool haveSqliteCli()
{
    try
    {
        // Checks the answer as well, so a launch that does not throw but gives no result counts as
        // missing.
        return sqliteCli(":memory:", "select 40+2") == "42";
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

} // namespace Ombrik::TestSupport
