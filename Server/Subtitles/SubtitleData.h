#pragma once

#include "Server/Foundation/List.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

#include <gst/gst.h>

namespace Ombrik::Talveen::Subtitles {

// The parsed items of one external subtitle file, one GStreamer buffer each, shared between
// the topology that names the file and the element that plays it out. Owns one reference to
// the codec data and to every buffer. Filled and finished by one loader before anybody else
// sees it; read only afterwards.
class SubtitleData : public Foundation::RefCountedObject
{
public:
    // Takes over the caller's reference to codecData (may be null). Time-based data holds
    // nanoseconds; frame-based data (MicroDVD) holds video frame numbers and counts.
    explicit SubtitleData(const Foundation::String& mediaType, GstBuffer* codecData = nullptr, bool timeBased = true);
    ~SubtitleData() override;

    SubtitleData(const SubtitleData&) = delete;
    SubtitleData& operator=(const SubtitleData&) = delete;

    const Foundation::String& getMediaType() const { return mediaType; }
    // The same, under the name the topology knows it by.
    const Foundation::String& getMimeType() const { return mediaType; }
    // Without a new reference.
    GstBuffer* getCodecData() const { return codecData; }
    bool isTimeBased() const { return timeBased; }

    // Appends the buffer, taking over the caller's reference.
    void addBuffer(GstBuffer* buffer);
    // The buffers in order, without new references; valid while the data lives.
    Foundation::List<GstBuffer*> getBuffers() const;
    std::size_t bufferCount() const { return buffers.size(); }

    // Sorts the items by PTS (stably; items without PTS last) and completes their durations:
    // in time-based data a duration under 1 s becomes the gap to the next item, at most 1 s;
    // a missing duration becomes the gap to a later next item less one unit, and 5,000,000,000
    // units for the last item. Items that are empty or still without duration are released.
    void finish();

    // Frame-based data only, once: turns frame numbers and counts into nanoseconds at the
    // frame rate (each frame lasting denominator x 10^9 / numerator ns, rounded toward zero)
    // and marks the data time-based. Does nothing for a rate with a zero or negative term.
    void convertFramesToTime(int framerateNumerator, int framerateDenominator);

private:
    Foundation::String mediaType;
    GstBuffer* codecData;
    Foundation::List<GstBuffer*> buffers;
    bool timeBased;
};

} // namespace Ombrik::Talveen::Subtitles
