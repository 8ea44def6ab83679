#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Model/MediaInfo.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/Decoder.h"
#include "Server/Transcoding/MediaAnalyzer.h"
#include "Server/Transcoding/StraightPipelineSegment.h"

#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <cstdint>

namespace Ombrik::Talveen::Transcoding {

// The analyzer as a pipeline: "filesrc" and the decoder segment, whose plugging it steers so
// that video is decoded only for one frame and audio stays compressed wherever it can. Every
// exposed pad ends in one of three sink segments: the video sink (the preview frame), the
// generic sink (the first buffer of a file without video) or a dummy that drops the stream.
class GstMediaAnalyzer : public MediaAnalyzer, public Decoder::AutoPlugDelegate
{
public:
    OMBRIK_DECLARE_LOGGER_WITH_CONTEXT();

    // How long a video pipeline may drain after its source got EOS before it is destroyed.
    static constexpr long kVideoDrainMilliseconds = 250;

    GstMediaAnalyzer(const Foundation::String& path, bool accurateSeek, bool decodeVideo, int imageFormat);

    Foundation::Future<Result> analyze(double offset, int bitrateMode) override;
    void finishAudioBufferCounting() override;
    void cancel() override;
    void setLoggingGroup(const Logging::LoggingContext& context) override;
    Foundation::AutoPtr<Model::MediaInfo> copyMediaInfo() override;

    Logging::LoggingContext loggingContext() const;
    // The record every pass fills (also before any result).
    Foundation::AutoPtr<Model::MediaInfo> getMediaInfo() const { return mediaInfo; }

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

    // Analyzers of this process not yet wholly destroyed (their destruction ends on an
    // executor thread after the last release), and the wait for none to be left.
    static int instancesAlive();
    static bool waitForAllDestroyed(long milliseconds);

protected:
    ~GstMediaAnalyzer() override;
    // The last release: the object is destroyed on an executor thread.
    void deleteThis() override;

private:
    class DummySegment;
    class GenericSinkSegment;
    class VideoSinkSegment;

    // Spin lock over audioBufferCounts and trustedBitrateStreams; taken under mutex, never the reverse.
    class CountGuard
    {
    public:
        explicit CountGuard(std::atomic<bool>& flag);
        ~CountGuard();

    private:
        std::atomic<bool>& flag;
    };

    void deleteInstance();
    // Takes the sink segment out of the stream with the lock held; its destruction runs on an
    // executor thread. The pad that fed it (referenced), or null.
    GstPad* retireSinkSegment();

    // Stream properties
    bool processPad(GstPad* pad, GstCaps* caps);
    Foundation::AutoPtr<Model::MediaInfo::Stream> getStream(const Foundation::String& name, GstCaps* caps);
    void setContainerProperties(GstCaps* caps);
    void processTags(GstTagList* tags, GstPad* pad);
    void normalizeLanguage(const Foundation::AutoPtr<Model::MediaInfo::Stream>& stream);

    // Results
    void newVideoSample(GstAppSink* sink);
    void newGenericPreroll(GstAppSink* sink);
    void appSinkEOS(GstAppSink* sink);
    void sendResultIfEnoughAudioBuffers();
    // Every audio stream has given the buffers its bitrate needs, or trusted tags.
    bool enoughAudioBuffers();
    void eos(bool fromResultSink);
    void sendResultAndRelease();
    void storeResult(double time, const BufferImage& image);
    // An exception caught in a callback: logged, recorded as a parsing error, and the analysis ends.
    void failAnalysis(const char* where);
    void handleBusMessage(GstMessage* message);

    GstPadProbeReturn onEventProbe(GstPad* pad, GstPadProbeInfo* info);
    GstPadProbeReturn onDataDelayProbe(GstPad* pad, GstPadProbeInfo* info);
    GstPadProbeReturn onTimestampProbe(GstPad* pad, GstPadProbeInfo* info);
    GstPadProbeReturn onAudioBufferProbe(GstPad* pad, GstPadProbeInfo* info);
    GstPadProbeReturn onVideoInputProbe(GstPadProbeInfo* info);
    GstPadProbeReturn onVideoDelayProbe(GstPad* pad, GstPadProbeInfo* info);

    // The bus's messages that end a pass are handled on an executor thread, not on the GLib
    // main loop: a pass that only an error ends must end also when the loop no longer runs
    // (shut-down), or the analyzer would outlive its last release.
    class BusDelivery;
    static GstBusSyncReply busSync(GstBus* bus, GstMessage* message, gpointer target);
    static GstPadProbeReturn gapProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn eventProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn dataDelayProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn timestampProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn audioBufferProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn videoInputProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn videoDelayProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);

    const bool accurateSeek;
    const bool decodeVideo;
    GstAppSink* resultSink = nullptr;
    gulong videoDelayProbeId = 0;
    std::uint64_t videoDelay = GST_CLOCK_TIME_NONE;
    bool demuxerSeen = false;
    bool cancelled = false;
    const Foundation::String path;
    Foundation::AutoPtr<Decoder> decoder;
    GstElement* pipeline = nullptr;
    Foundation::AutoPtr<StraightPipelineSegment> sinkSegment;
    bool sinkIsVideo = false;
    Foundation::List<Foundation::AutoPtr<DummySegment>> dummySegments;
    const Foundation::AutoPtr<Model::MediaInfo> mediaInfo;
    Foundation::Future<Result> result;
    bool valueStored = false;
    GstElement* fileSource = nullptr;
    Poco::SharedPtr<Poco::Mutex> mutex;
    bool videoSampleTaken = false;
    int videoSampleCount = 0;
    double offset = 0.0;
    Foundation::Set<Foundation::String> trustedBitrateStreams;
    Foundation::Map<Foundation::String, int> audioBufferCounts;
    int requiredAudioBuffers = 0;
    std::atomic<bool> countLock{false};
    Foundation::Set<Foundation::String> loggedStreams;
    bool resultSent = false;
    const int imageFormat;
    Logging::LoggingContext storedContext;
    Foundation::AutoPtr<GstMediaAnalyzer> keepAlive;
    bool deleteImmediately = true;
};

} // namespace Ombrik::Talveen::Transcoding
