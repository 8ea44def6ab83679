#pragma once

#include "Server/Foundation/Pick.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <cstdint>

namespace Ombrik::Talveen::Transcoding {

// A running transcode. So far only the receiver of its muxed output is declared here.
class Transcoder
{
public:
    class Delegate;
};

// Receives what the live muxer segments produce. Segments hold it weakly and call it with
// the transcoder's shared lock held, so the outputs of one transcoder deliver one at a time.
class Transcoder::Delegate : public Foundation::RefCountedObjectWithDeleteEvent
{
public:
    using PlaylistSet = Foundation::Set<Foundation::String>;
    class Data;

    virtual void newData(const PlaylistSet& playlists, Data& data) = 0;
    virtual void eos(const PlaylistSet& playlists) = 0;
    virtual void error(const Foundation::String& message) = 0;
    virtual void forwardTime(const PlaylistSet& playlists, std::uint64_t streamTime) = 0;
};

// One unit of output, made on the producer's stack and valid only during newData; never
// deleted through this base.
class Transcoder::Delegate::Data
{
public:
    using Bytes = Foundation::Vector<unsigned char>;

    // The payload, handed over once; firstInSegment says that it opens a segment.
    virtual Foundation::Pick<Bytes> getData(bool firstInSegment) = 0;
    // Stream time in ns by which the consumer places the data; may be GST_CLOCK_TIME_NONE.
    virtual std::uint64_t getStreamTime() { return 0; }
    // An explicit segment index that the data completes; -1 places it by stream time.
    virtual std::int32_t getSegmentIndex() { return -1; }

protected:
    ~Data() = default;
};

} // namespace Ombrik::Talveen::Transcoding
