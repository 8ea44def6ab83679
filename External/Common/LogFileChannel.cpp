/*
 * Lets Poco's file channel write and rotate the log, then prunes archives by number. Each log call
 * compares the file size before and after its message; a drop triggers a directory scan that
 * parses the archive names and deletes those numbered too high. The scan relies on the numbered
 * naming set in the constructor.
 */
#include "External/Common/LogFileChannel.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

namespace Ombrik {
namespace Talveen {
namespace External {

namespace {

// N of "<base>.N" or "<base>.N.gz", else -1.
long archiveNumber(const std::string& name, const std::string& base)
{
    if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '.')
        return -1;
    std::string rest = name.substr(base.size() + 1);
    if (rest.size() > 3 && rest.compare(rest.size() - 3, 3, ".gz") == 0)
        rest.resize(rest.size() - 3);
    // At most nine digits keep the value within a 32-bit long, so stol cannot throw out of range.
    if (rest.empty() || rest.size() > 9 || rest.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stol(rest);
}

} // namespace

LogFileChannel::LogFileChannel(const std::string& path)
    : Poco::FileChannel(path)
{
    setProperty("rotation", "10 M");
    setProperty("archive", "number");
    setProperty("compress", "true");
}

void LogFileChannel::log(const Poco::Message& message)
{
    // Held over both size checks, so that another thread's message cannot change the comparison.
    std::lock_guard<std::mutex> guard(_logMutex);
    // The file only shrinks when this message rotated it.
    const Poco::UInt64 before = size();
    Poco::FileChannel::log(message);
    if (size() < before)
        removeOldArchives();
}

void LogFileChannel::removeOldArchives() const
{
    const Poco::Path file(path());
    const std::string base = file.getFileName();
    try
    {
        for (Poco::DirectoryIterator it(file.parent()), end; it != end; ++it)
        {
            // Unrelated files yield -1 and stay, as do .0 to .2; .3 and above go.
            if (archiveNumber(it.name(), base) >= Archives)
            {
                try
                {
                    Poco::File(it.path()).remove();
                }
                catch (const Poco::Exception&)
                {
                    // Gone already; the next rotation tries again otherwise.
                }
            }
        }
    }
    catch (const Poco::Exception&)
    {
    }
}

} // namespace External
} // namespace Talveen
} // namespace Ombrik
