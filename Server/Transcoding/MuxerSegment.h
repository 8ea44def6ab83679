#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/List.h"
#include "Server/Transcoding/BasePipelineSegment.h"
#include "Server/Transcoding/Topology.h"

#include <gst/gst.h>

#include <mutex>

namespace Ombrik::Talveen::Transcoding {

// Realises one muxer of a topology: each branch output links into the container element,
// through its own multiqueue lane when the muxer has several branches. Lanes hold their
// data until every lane of the muxer has passed its caps, so the container starts with all
// its inputs known.
class MuxerSegment : public BasePipelineSegment
{
public:
    OMBRIK_DECLARE_LOGGER_WITH_CONTEXT();

    MuxerSegment(GstBin* parent, const Foundation::AutoPtr<Topology::Muxer>& muxer);

    // Connects one branch's output (caps are its caps) to the container.
    void linkBranch(GstPad* branchSrcPad, GstCaps* caps);

    // The container's input for a stream of these caps (new reference), or null.
    virtual GstPad* requestMuxerSinkPad(GstCaps* caps) = 0;
    // The muxer's output has ended.
    virtual void finish() = 0;

    void unlinkElements() override;

    // The hold protocol: the probe on each multiqueue lane, and the release of all lanes
    // once every branch is linked and has passed its caps (called with mutex held).
    GstPadProbeReturn padProbe(GstPad* pad, GstPadProbeInfo* info);
    void checkUnblock();
    // One of the muxer's branches could not be built: the others no longer wait for it.
    void leaveOutBranch();

    Foundation::AutoPtr<Topology::Muxer> getMuxer() const { return muxer; }
    GstElement* getMultiqueue() const { return multiqueue; }

protected:
    ~MuxerSegment() override;

    struct PadState
    {
        GstPad* pad;
        unsigned long probeId;
        bool ready;
    };

    PadState* stateForPad(GstPad* pad);
    // Sets the pad's offset to time - base of each time segment that reaches it, so that a
    // container stamping running time stamps stream time, also after a flushing seek.
    static void installTimelineProbe(GstPad* muxerSinkPad);

    Foundation::List<PadState> padStates;
    Foundation::AutoPtr<Topology::Muxer> muxer;
    GstElement* multiqueue = nullptr;
    std::size_t leftOutBranches = 0;
    std::recursive_mutex mutex;
};

} // namespace Ombrik::Talveen::Transcoding
