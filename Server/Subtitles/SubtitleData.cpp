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
    // Undefined PTS is all bits set, so those items sort last; equal times keep file order.
    std::vector<GstBuffer*> items(buffers.begin(), buffers.end());
    std::stable_sort(items.begin(), items.end(),
                     [](GstBuffer* a, GstBuffer* b) { return GST_BUFFER_PTS(a) < GST_BUFFER_PTS(b); });
    for (std::size_t i = 0; i + 1 < items.size(); ++i)
    {
        GstBuffer* current = items[i];
        const GstClockTime pts = GST_BUFFER_PTS(current);
        const GstClockTime nextPts = GST_BUFFER_PTS(items[i + 1]);
        const GstClockTime duration = GST_BUFFER_DURATION(current);
        if (timeBased && GST_CLOCK_TIME_IS_VALID(duration) && duration < kSecond)
            GST_BUFFER_DURATION(current) = std::min<GstClockTime>(kSecond, nextPts - pts);
        else if (!GST_CLOCK_TIME_IS_VALID(duration) && GST_CLOCK_TIME_IS_VALID(pts) &&
                 GST_CLOCK_TIME_IS_VALID(nextPts) && nextPts > pts)
            GST_BUFFER_DURATION(current) = nextPts - pts - 1;
    }
    if (!items.empty() && !GST_CLOCK_TIME_IS_VALID(GST_BUFFER_DURATION(items.back())))
        GST_BUFFER_DURATION(items.back()) = kLastItemDuration;
    buffers->clear();
    for (GstBuffer* item : items)
    {
        if (gst_buffer_get_size(item) == 0 || !GST_CLOCK_TIME_IS_VALID(GST_BUFFER_DURATION(item)))
            gst_buffer_unref(item);
        else
            buffers.append(item);
    }
}

} // namespace Ombrik::Talveen::Subtitles
