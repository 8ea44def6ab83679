/*
 * Rotates a log file, numbers and compresses its archives, and deletes those beyond a limit. log()
 * notices a rotation by the file having shrunk and then calls removeOldArchives(), which picks
 * files by archiveNumber().
 */
#include "Server/Core/LoggingOutput/ArchivingFileChannel.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <cctype>

namespace Ombrik::Talveen::Logging {

namespace {

// The archive number of `name` when it is "<base>.<digits>" or "<base>.<digits>.gz", else -1.
long archiveNumber(const std::string& name, const std::string& base)
{
    if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '.')
        return -1;
    // With base "server.log", "server.log.12.gz" leaves "12.gz", then "12", and returns 12;
    // "server.log.old" returns -1.
    std::string rest = name.substr(base.size() + 1);
    if (rest.size() > 3 && rest.compare(rest.size() - 3, 3, ".gz") == 0)
        rest.resize(rest.size() - 3);
    // At most nine digits, so stol cannot overflow even a 32-bit long.
    if (rest.empty() || rest.size() > 9)
        return -1;
    for (const char c : rest)
    {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return -1;
    }
    return std::stol(rest);
}

} // namespace

ArchivingFileChannel::ArchivingFileChannel(const std::string& path, const std::string& rotation, int keep)
    : Poco::FileChannel(path), m_keep(keep)
{
    setProperty("rotation", rotation);
    setProperty("archive", "number");
    setProperty("compress", "true");
}

void ArchivingFileChannel::log(const Poco::Message& message)
{
    // A file only ever grows, except when this message rotated it.
    const Poco::UInt64 before = size();
    Poco::FileChannel::log(message);
    if (size() < before)
        removeOldArchives();
}

void ArchivingFileChannel::removeOldArchives() const
{
    const Poco::Path file(path());
    const std::string base = file.getFileName();
    try
    {
        for (Poco::DirectoryIterator it(file.parent()), end; it != end; ++it)
        {
            // The newest archive is number 0, so a limit of 3 keeps 0, 1 and 2 and removes 3 and
            // up. Unrelated files give -1 and stay as long as the limit is not negative.
            if (archiveNumber(it.name(), base) >= m_keep)
            {
                // Caught per file, so one failed removal does not end the scan.
                try
                {
                    Poco::File(it.path()).remove();
                }
                catch (const Poco::Exception&)
                {
                    // Gone already, or not ours to remove: the next rotation tries again.
                }
            }
        }
    }
    catch (const Poco::Exception&)
    {
    }
}

} // namespace Ombrik::Talveen::Logging
