#pragma once

#include "Server/Transcoding/MuxerSegment.h"

#include <Poco/Mutex.h>

#include <cstdint>
#include <vector>

namespace Ombrik::Talveen::Transcoding {

// The MP4 file of an offline conversion, written by "mp4mux" into a "filesink". Reports the
// PTS of each buffer that reaches the file as the conversion's progress. The file's tracks
// follow the order of the topology muxer's branches, whatever order their pads are linked in.
class OfflineMuxerSegment : public MuxerSegment
{
public:
    // Receives the progress; implemented by the offline transcoder.
    class Delegate
    {
    public:
        virtual void positionWritten(std::uint64_t pts) = 0;

    protected:
        ~Delegate() = default;
    };

    OfflineMuxerSegment(GstBin* parent, const Foundation::AutoPtr<Topology::Muxer>& muxer, Delegate* delegate,
                        const Foundation::String& location);

    GstPad* requestMuxerSinkPad(GstCaps* caps) override;
    // An input lane ended while still held: "mp4mux" never got all its inputs, so the file
    // has no "moov". Posted as an error so that the conversion does not count as finished.
    void finish() override;
    void unlinkElements() override;

    GstElement* getFileSink() const { return fileSink; }

    // Holds every buffer and event before the file sink until resumeOutput; a second pause
    // adds nothing.
    void pauseOutput();
    void resumeOutput();
    bool isOutputPaused();

protected:
    ~OfflineMuxerSegment() override;
    GstPadProbeReturn sinkProbe(GstPadProbeInfo* info);

    // "mp4mux" makes its tracks in the order its pads are requested: with several branches,
    // one pad per branch is requested up front in branch order, and each branch that links
    // takes the first one left of its kind.
    struct ReservedPad
    {
        const char* templateName;
        GstPad* pad;
    };
    void reservePads();

    Delegate* delegate;
    GstElement* mux = nullptr;
    GstElement* fileSink = nullptr;
    long pauseProbeId = -1;
    Poco::Mutex pauseLock;
    std::vector<ReservedPad> reservedPads;
};

} // namespace Ombrik::Talveen::Transcoding
