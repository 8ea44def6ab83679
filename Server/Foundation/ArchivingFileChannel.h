#pragma once

#include <Poco/FileChannel.h>

#include <mutex>
#include <string>

namespace Ombrik::Foundation {

// A rotating log file whose numbered archives are compressed and of which the newest
// `keep` remain. Poco's own count-based purge runs while the newest archive is still being
// compressed in the background and counts it twice, deleting one archive too many; this
// channel removes archives by number instead (".N" or ".N.gz" with N >= keep), after each
// rotation. Logs hold user names, device names and addresses: the folder, the file and
// its archives are kept readable by the user alone. Log calls go one at a time, since
// FileChannel::size flushes the file without FileChannel's own lock.
class ArchivingFileChannel : public Poco::FileChannel
{
public:
    ArchivingFileChannel(const std::string& path, const std::string& rotation, int keep);

    void open() override;
    void log(const Poco::Message& message) override;

protected:
    ~ArchivingFileChannel() override = default;

private:
    // Removes the archives past keep and makes the rest the user's alone.
    void removeOldArchives() const;

    int m_keep;
    std::mutex m_logMutex;
};

} // namespace Ombrik::Foundation
