#include "Server/Foundation/ArchivingFileChannel.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <cctype>

#include <sys/stat.h>

namespace Ombrik::Foundation {

namespace {

// The archive number of `name` when it is "<base>.<digits>" or "<base>.<digits>.gz", else -1.
long archiveNumber(const std::string& name, const std::string& base)
{
    if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '.')
        return -1;
    std::string rest = name.substr(base.size() + 1);
    if (rest.size() > 3 && rest.compare(rest.size() - 3, 3, ".gz") == 0)
        rest.resize(rest.size() - 3);
    if (rest.empty() || rest.size() > 9)
        return -1;
    for (const char c : rest)
    {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return -1;
    }
    return std::stol(rest);
}

void restrictTo(const std::string& path, mode_t mode)
{
    ::chmod(path.c_str(), mode);
}

} // namespace

ArchivingFileChannel::ArchivingFileChannel(const std::string& path, const std::string& rotation, int keep)
    : Poco::FileChannel(path), m_keep(keep)
{
    setProperty("rotation", rotation);
    setProperty("archive", "number");
    setProperty("compress", "true");
}

void ArchivingFileChannel::open()
{
    const Poco::Path file(path());
    try
    {
        Poco::File(file.parent()).createDirectories();
    }
    catch (const Poco::Exception&)
    {
        // The open below reports it.
    }
    restrictTo(file.parent().toString(), S_IRWXU);
    Poco::FileChannel::open();
    restrictTo(path(), S_IRUSR | S_IWUSR);
}

void ArchivingFileChannel::log(const Poco::Message& message)
{
    std::lock_guard<std::mutex> guard(m_logMutex);
    // A file only ever grows, except when this message rotated it.
    const Poco::UInt64 before = size();
    Poco::FileChannel::log(message);
    if (size() < before)
    {
        // Poco made a new file after the rotation.
        restrictTo(path(), S_IRUSR | S_IWUSR);
        removeOldArchives();
    }
}

void ArchivingFileChannel::removeOldArchives() const
{
    const Poco::Path file(path());
    const std::string base = file.getFileName();
    try
    {
        for (Poco::DirectoryIterator it(file.parent()), end; it != end; ++it)
        {
            const long number = archiveNumber(it.name(), base);
            if (number >= m_keep)
            {
                try
                {
                    Poco::File(it.path()).remove();
                }
                catch (const Poco::Exception&)
                {
                    // Gone already, or not ours to remove: the next rotation tries again.
                }
            }
            else if (number >= 0)
            {
                // Compressed archives are made in the background with the default mode.
                restrictTo(it.path().toString(), S_IRUSR | S_IWUSR);
            }
        }
    }
    catch (const Poco::Exception&)
    {
    }
}

} // namespace Ombrik::Foundation
