#pragma once

#include <Poco/FileChannel.h>

#include <mutex>
#include <string>

namespace Ombrik {
namespace Talveen {
namespace External {

// The encoder protocol's rotating log file: a new file every 10 MiB, archives numbered from
// .0 (the newest) and compressed, at most three kept. Poco's own count purge runs while the
// newest archive is still being compressed in the background and counts it twice, deleting
// one archive too many, so this channel removes archives by their number after a rotation.
class LogFileChannel : public Poco::FileChannel
{
public:
    static constexpr int Archives = 3;

    explicit LogFileChannel(const std::string& path);

    void log(const Poco::Message& message) override;

protected:
    ~LogFileChannel() override = default;

private:
    void removeOldArchives() const;

    // FileChannel::size flushes the file without FileChannel's own lock: every log call,
    // sizes included, goes one at a time.
    std::mutex _logMutex;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
