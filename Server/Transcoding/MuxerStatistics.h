#pragma once

#include <Poco/Timestamp.h>

#include <cstdint>

namespace Ombrik::Talveen::Transcoding {

// Transcoding rate and bitrate of one live muxer's output, for the log.
struct MuxerStatistics
{
    static constexpr std::uint64_t kUnset = ~std::uint64_t(0);

    void addSample(std::uint64_t time, std::uint32_t bytes);
    // kbit/s (kilo is 1024); 0 until two sample times span time.
    double bitrate() const;
    // Stream time produced per wall-clock time; 0 until it can be told.
    double realtimeFactor(const Poco::Timestamp& now) const;

    std::uint64_t firstTime = kUnset;
    std::uint64_t lastTime = kUnset;
    Poco::Timestamp firstWallTime = Poco::Timestamp(-1);
    Poco::Timestamp lastWallTime;
    bool accurate = true;
    std::uint32_t totalBytes = 0;
};

// Prints "Transcoding Rate" lines: every second for the first six, then every 5 s, every
// 10 s once the delegate throttled a delivery.
class MuxerStatisticsPrinter
{
public:
    // The interval to wait now, in microseconds.
    Poco::Timestamp::TimeDiff interval(const MuxerStatistics& statistics) const;
    // True when a line is due; it is then counted as printed.
    bool due(const MuxerStatistics& statistics, const Poco::Timestamp& now);

    Poco::Timestamp lastPrint;
    std::int32_t printCount = 0;
};

} // namespace Ombrik::Talveen::Transcoding
