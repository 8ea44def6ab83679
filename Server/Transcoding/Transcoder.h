#pragma once

#include "Server/Foundation/Pick.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"
#include "Server/Foundation/WeakPtr.h"

#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>

#include <cstdint>

namespace Ombrik::Talveen::Transcoding {

// Receives what the live muxer segments produce. Segments hold it weakly and call it with
// the transcoder's shared lock held, so the outputs of one transcoder deliver one at a time.
class TranscoderDelegate : public Foundation::RefCountedObjectWithDeleteEvent
{
public:
    using PlaylistSet = Foundation::Set<Foundation::String>;
    class Data;

    virtual void newData(const PlaylistSet& playlists, Data& data) = 0;
    virtual void eos(const PlaylistSet& playlists) = 0;
    virtual void error(const Foundation::String& message) = 0;
    virtual void forwardTime(const PlaylistSet& playlists, std::uint64_t streamTime) = 0;
    // A branch could not be built, so these playlists (the outputs of its muxers) cannot be
    // made. Whether the delegate goes on with the others; if not, the transcode fails.
    virtual bool branchFailed(const PlaylistSet&, const Foundation::String&) { return false; }
};

// One unit of output, made on the producer's stack and valid only during newData; never
// deleted through this base.
class TranscoderDelegate::Data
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

// A live transcode as the segmenting states drive it. The delegate receives the muxed
// output; the transcoder and its muxer segments hold it weakly.
class Transcoder : public virtual Foundation::RefCountedObject
{
public:
    using Delegate = TranscoderDelegate;
    using SharedLock = Poco::SharedPtr<Poco::Mutex>;

    // Cuts every live muxer segment off from the delegate: output of the current run is dropped.
    virtual void detachMuxerSegments() = 0;
    // Accurate (true) or key-frame seeking, taken when the pipeline is next built.
    virtual void setAccurateSeek(bool accurate) = 0;
    // Builds the pipeline at this stream position, or seeks the running one. Call it without
    // holding getLock().
    virtual void setPosition(double seconds) = 0;
    // Pauses the other live transcoders of the same client for a while.
    virtual void pauseOtherTranscoders(std::int32_t milliseconds) = 0;
    // The highest stream time (ns) reached on any output; never lowers a muxer's time.
    virtual void raiseMuxerTime(std::uint64_t streamTime) = 0;
    // The recursive lock shared by the transcoder, its muxer segments and its state.
    virtual SharedLock& getLock() = 0;

    // A copy of the weak pointer to the current delegate.
    Foundation::WeakPtr<Delegate> weakPtr();
    // Makes the given delegate's target the receiver.
    void setDelegate(const Foundation::WeakPtr<Delegate>& newDelegate);

protected:
    ~Transcoder() override;

private:
    Poco::Mutex delegateLock;
    Foundation::WeakPtr<Delegate> delegate;
};

} // namespace Ombrik::Talveen::Transcoding
