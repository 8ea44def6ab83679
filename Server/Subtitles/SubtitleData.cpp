#include "Server/Subtitles/SubtitleData.h"

#include <algorithm>
#include <vector>

namespace Ombrik::Talveen::Subtitles {

namespace {

constexpr GstClockTime kSecond = 1000000000;
constexpr GstClockTime kLastItemDuration = 5000000000;

} // namespace

SubtitleData::SubtitleData(const Foundation::String& mediaType, GstBuffer* codecData, bool timeBased)
    : mediaType(mediaType), codecData(codecData), timeBased(timeBased)
{
}

SubtitleData::~SubtitleData()
{
    if (codecData)
        gst_buffer_unref(codecData);
    for (GstBuffer* buffer : buffers)
        gst_buffer_unref(buffer);
}

void SubtitleData::addBuffer(GstBuffer* buffer)
{
    if (buffer)
        buffers.append(buffer);
}

Foundation::List<GstBuffer*> SubtitleData::getBuffers() const
{
    return buffers;
}

void SubtitleData::finish()
{
    // Each buffer is read once into a vector, sorted there, and the results written back into
    // the list's own nodes: nothing is allocated per item. The sort is stable, so equal times
    // keep file order; undefined PTS is all bits set, so those items sort last.
    struct Item
    {
        GstClockTime pts;
        GstClockTime duration;
        gsize size;
        GstBuffer* buffer;
    };
    std::vector<Item> items;
    items.reserve(buffers.size());
    for (GstBuffer* buffer : buffers)
        items.push_back({GST_BUFFER_PTS(buffer), GST_BUFFER_DURATION(buffer), gst_buffer_get_size(buffer), buffer});
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.pts < b.pts; });
    for (std::size_t i = 0; i + 1 < items.size(); ++i)
    {
        Item& current = items[i];
        const GstClockTime nextPts = items[i + 1].pts;
        if (timeBased && GST_CLOCK_TIME_IS_VALID(current.duration) && current.duration < kSecond)
            current.duration = std::min<GstClockTime>(kSecond, nextPts - current.pts);
        else if (!GST_CLOCK_TIME_IS_VALID(current.duration) && GST_CLOCK_TIME_IS_VALID(current.pts) &&
                 GST_CLOCK_TIME_IS_VALID(nextPts) && nextPts > current.pts)
            current.duration = nextPts - current.pts - 1;
    }
    if (!items.empty() && !GST_CLOCK_TIME_IS_VALID(items.back().duration))
        items.back().duration = kLastItemDuration;
    auto item = items.begin();
    bool dropped = false;
    for (GstBuffer*& slot : buffers)
    {
        const Item& finished = *item++;
        if (finished.size == 0 || !GST_CLOCK_TIME_IS_VALID(finished.duration))
        {
            gst_buffer_unref(finished.buffer);
            slot = nullptr;
            dropped = true;
            continue;
        }
        if (GST_BUFFER_DURATION(finished.buffer) != finished.duration)
            GST_BUFFER_DURATION(finished.buffer) = finished.duration;
        slot = finished.buffer;
    }
    if (dropped)
        buffers->remove(nullptr);
}

void SubtitleData::convertFramesToTime(int framerateNumerator, int framerateDenominator)
{
    if (timeBased || framerateNumerator <= 0 || framerateDenominator <= 0)
        return;
    const GstClockTime frame = static_cast<GstClockTime>(framerateDenominator) * kSecond / static_cast<GstClockTime>(framerateNumerator);
    // Frame numbers come from a file: a product past the clock's range becomes "no time".
    auto scaled = [frame](GstClockTime value) {
        if (!GST_CLOCK_TIME_IS_VALID(value))
            return value;
        if (frame != 0 && value > (GST_CLOCK_TIME_NONE - 1) / frame)
            return GST_CLOCK_TIME_NONE;
        return value * frame;
    };
    for (GstBuffer*& buffer : buffers)
    {
        // The data owns its buffers; one still referenced elsewhere is replaced by a copy.
        buffer = gst_buffer_make_writable(buffer);
        GST_BUFFER_PTS(buffer) = scaled(GST_BUFFER_PTS(buffer));
        GST_BUFFER_DURATION(buffer) = scaled(GST_BUFFER_DURATION(buffer));
    }
    timeBased = true;
}

} // namespace Ombrik::Talveen::Subtitles
