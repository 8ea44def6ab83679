/*
 * Derives average bitrate and speed from the first and last sample times and the byte total, and
 * decides when a log line is due.
 */
#include "Server/Transcoding/MuxerStatistics.h"

namespace Ombrik::Talveen::Transcoding {

void MuxerStatistics::addSample(std::uint64_t time, std::uint32_t bytes)
{
    if (firstTime == kUnset)
        firstTime = time;
    if (firstWallTime == Poco::Timestamp(-1))
        firstWallTime = Poco::Timestamp();
    totalBytes += bytes;
    lastTime = time;
}

double MuxerStatistics::bitrate() const
{
    if (firstTime == kUnset || lastTime == kUnset || firstTime == lastTime)
        return 0;
    // Sample times are in nanoseconds: 256000 bytes over 2 s are 128000 bytes/s, and / 1024 * 8
    // makes 1000.
    double seconds = static_cast<double>(lastTime - firstTime) / 1e9;
    return totalBytes / seconds / 1024 * 8;
}

double MuxerStatistics::realtimeFactor(const Poco::Timestamp& now) const
{
    if (firstTime == kUnset || lastTime == kUnset || lastTime == firstTime)
        return 0;
    Poco::Timestamp::TimeDiff wall = now - firstWallTime;
    if (wall <= 0)
        return 0;
    // Wall time is in microseconds: 10 s of stream in 5 s gives 2.0.
    return (static_cast<double>(lastTime - firstTime) / 1e9) / (static_cast<double>(wall) / 1e6);
}

Poco::Timestamp::TimeDiff MuxerStatisticsPrinter::interval(const MuxerStatistics& statistics) const
{
    if (!statistics.accurate)
        return 10 * Poco::Timestamp::resolution();
    return (printCount < 6 ? 1 : 5) * Poco::Timestamp::resolution();
}

bool MuxerStatisticsPrinter::due(const MuxerStatistics& statistics, const Poco::Timestamp& now)
{
    // A refusal leaves lastPrint alone, so the line comes with the first later call that meets
    // both conditions.
    if (now - lastPrint <= interval(statistics) || statistics.bitrate() <= 0)
        return false;
    lastPrint = now;
    ++printCount;
    return true;
}

} // namespace Ombrik::Talveen::Transcoding
