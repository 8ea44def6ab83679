#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Transcoding/Decoder.h"
#include "Server/Transcoding/StraightPipelineSegment.h"
#include "Server/Transcoding/VideoSnapshot.h"

#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>
#include <Poco/Types.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

namespace Ombrik::Talveen::Transcoding {

// The snapshot as a paused pipeline: "cachedfilesrc", the decoder segment with only video
// decoded, and a sink segment that converts to the image format and prerolls into an appsink.
// Only the newest request made while the pipeline prerolls for the first time is sought.
class GstVideoSnapshot : public VideoSnapshot, public Decoder::AutoPlugDelegate
{
public:
    OMBRIK_DECLARE_LOGGER_WITH_CONTEXT();

    // How long deletion waits for the GLib main loop to finish a bus callback in progress.
    static constexpr long kMainLoopWaitMilliseconds = 5000;
    // Leading delta frames dropped before the decoder in key-unit mode.
    static constexpr int kMaxDroppedDeltaFrames = 300;

    GstVideoSnapshot(VideoSnapshot::Delegate* delegate, const Foundation::String& path, bool accurateSeek, bool copyFrame,
                     int imageFormat);

    void cancel() override;
    void getSnapshot(double seconds) override;
    void setLoggingGroup(const Logging::LoggingContext& group) override;

    Logging::LoggingContext loggingContext() const;

    // Decoder::Delegate
    void setEndTime(std::int64_t duration) override;
    void padAdded(GstPad* pad, Foundation::AutoPtr<Topology::Branch> branch) override;
    void noMorePads() override;
    void removeElements() override;
    void unknownType(GstPad* pad, GstCaps* caps) override;
    void streamReady(GstPad* pad, Foundation::AutoPtr<Topology::Stream> stream) override;
    // Decoder::AutoPlugDelegate
    Decoder::AutoplugSelectResult autoPlugSelect(GstPad* pad, GstCaps* caps, GstElementFactory* factory) override;
    bool autoPlugContinue(GstPad* pad, GstCaps* caps) override;
    bool acceptPad(GstPad* pad) override;

    // For tests: the bound of the main-loop wait at deletion, and whether the pipeline exists.
    static void setMainLoopWaitForTesting(long milliseconds);
    bool hasPipeline();

    // Snapshots of this process not yet wholly destroyed (their destruction ends on an
    // executor thread after the last release), and the wait for none to be left.
    static int instancesAlive();
    static bool waitForAllDestroyed(long milliseconds);

protected:
    ~GstVideoSnapshot() override;
    // The last release: the bus watch goes and the object is destroyed on an executor thread
    // once the main loop is past any bus callback.
    void deleteThis() override;

private:
    class SinkSegment;

    void deleteInstance();
    bool sendSeekEvent(Poco::UInt64 position);
    void sendPostedSeek();
    void deliverPreroll(GstAppSink* sink);
    // Logs what went wrong and tells the active delegate.
    void reportError(const Foundation::String& text);
    void notifyError(const Foundation::String& text);

    static GstFlowReturn newPreroll(GstAppSink* sink, gpointer self);
    static void eos(GstAppSink* sink, gpointer self);
    static gboolean busCall(GstBus* bus, GstMessage* message, gpointer self);
    void handleBusMessage(GstBus* bus, GstMessage* message);
    static GstPadProbeReturn gapProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn weakKeyframeProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn stickyEventsProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn videoDelayProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    GstPadProbeReturn delayVideo(GstPad* pad, GstPadProbeInfo* info);

    VideoSnapshot::Delegate* delegate;
    VideoSnapshot::Delegate* activeDelegate = nullptr;
    const bool accurateSeek;
    const bool copyFrame;
    GstElement* pipeline = nullptr;
    GstElement* source = nullptr;
    GSource* busWatch = nullptr;
    Foundation::AutoPtr<Decoder> decoder;
    Poco::SharedPtr<Poco::Mutex> lock;
    const Foundation::String path;
    const int imageFormat;
    Logging::LoggingContext loggingGroup;
    Foundation::AutoPtr<SinkSegment> sinkSegment;
    Poco::UInt64 videoDelay = 0;
    gulong delayProbeId = 0;
    bool firstBufferSeen = false;
    bool demuxerSeen = false;
    int droppedDeltaFrames = 0;
    bool prerolling = false;
    Poco::UInt64 pendingPosition = GST_CLOCK_TIME_NONE;
    Poco::UInt64 postedPosition = GST_CLOCK_TIME_NONE;
    Poco::Int64 seekTaskId = -1;
    // Only the one streaming thread of the video pad uses it.
    int weakKeyframeCountdown = 0;
};

} // namespace Ombrik::Talveen::Transcoding
