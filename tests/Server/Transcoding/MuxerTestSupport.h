/*
 * Fixture parts for tests that feed muxers by hand and examine what they deliver. A test builds a
 * topology and a pipeline, pushes timed buffers through a ManualSource, and reads the output back
 * from a RecordingDelegate. The delegate's callbacks and counting methods share one mutex, so a
 * test can poll for progress while data is still arriving. Teardown stops the pipeline before
 * anything the streaming threads might use is released.
 */
#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Transcoding/GStreamerStartup.h"
#include "Server/Transcoding/LiveMuxerSegment.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/LoggingGroup.h"
#include "StartGStreamer.h"
#include "TranscodingHome.h"

#include <gst/gst.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace TranscodingTests {

// Keeps what a live muxer segment delivers.
class RecordingDelegate : public Ombrik::Talveen::Transcoding::Transcoder::Delegate
{
public:
    // Passes true to getData for the first delivery and false afterwards. Each call adds one entry
    // to pieces, streamTimes and indexes, so the same position in all three describes the same
    // delivery, while payload joins all the bytes. Deliveries of 188 and 376 bytes give two pieces
    // and a payload of 564 bytes. Only the latest playlist set is kept in names.
    void newData(const PlaylistSet& playlists, Data& data) override
    {
        Data::Bytes bytes;
        data.getData(first)(&bytes);
        std::lock_guard<std::mutex> guard(mutex);
        first = false;
        names = playlists;
        payload.insert(payload.end(), bytes->begin(), bytes->end());
        pieces.emplace_back(bytes->begin(), bytes->end());
        streamTimes.push_back(data.getStreamTime());
        indexes.push_back(data.getSegmentIndex());
    }
    void eos(const PlaylistSet&) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        ++eosCount;
    }
    void error(const Ombrik::Foundation::String&) override {}
    void forwardTime(const PlaylistSet&, std::uint64_t time) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        forwarded.push_back(time);
    }

    // Counts newData calls rather than bytes, so a delivery without any bytes counts too.
    std::size_t deliveries()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return streamTimes.size();
    }
    int ends()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return eosCount;
    }
    // Writes everything received so far as one file, replacing earlier content. The temporary
    // stream is closed at the end of the statement, so the file can be read as soon as this
    // returns.
    void save(const std::string& path)
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(payload.data()), payload.size());
    }

    std::mutex mutex;
    bool first = true;
    PlaylistSet names;
    std::vector<unsigned char> payload;
    std::vector<std::vector<unsigned char>> pieces;
    std::vector<std::uint64_t> streamTimes;
    std::vector<std::int32_t> indexes;
    std::vector<std::uint64_t> forwarded;
    int eosCount = 0;
};

// A live topology with one muxer of the container type over the given number of branches
// and one main playlist.
struct OneMuxerTopology
{
    using LiveTopology = Ombrik::Talveen::Transcoding::LiveTopology;

    OneMuxerTopology(const char* containerType, int branches, double segmentDuration = 3.0,
                     std::int32_t type = LiveTopology::eRegular, double duration = 0.0)
        : topology(new LiveTopology(type, segmentDuration, duration, "")), muxer(new LiveTopology::LiveMuxer(containerType))
    {
        // The muxer is filled after being added; the struct keeps its own handle to it, so tests
        // can also reach it directly.
        topology->addMuxer(muxer);
        for (int i = 0; i < branches; ++i)
            muxer->addBranch(new Ombrik::Talveen::Transcoding::Topology::Branch(nullptr));
        muxer->addPlaylist(new LiveTopology::MainPlaylist());
    }

    Ombrik::Foundation::AutoPtr<LiveTopology> topology;
    Ombrik::Foundation::AutoPtr<LiveTopology::LiveMuxer> muxer;
};

inline void initMuxerTests()
{
    startGStreamer();
}

// Per-test set-up of the muxer fixtures: a fresh temporary folder named after the fixture and a
// pipeline that logs in the given context.
inline void setUpMuxerTest(const std::string& prefix, const char* context, std::string& folder, GstElement*& pipeline)
{
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string and
    // must end with them.
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    folder = ::mkdtemp(pattern.data());
    pipeline = gst_pipeline_new("pipeline");
    Ombrik::Talveen::Transcoding::setLoggingGroup(pipeline, Ombrik::Talveen::Logging::LoggingContext(context));
}

// Stops the pipeline, lets the fixture drop its segments while the pipeline still exists, then
// frees the pipeline and the folder.
template <class ReleaseSegments>
inline void tearDownMuxerTest(const std::string& folder, GstElement* pipeline, ReleaseSegments releaseSegments)
{
    // Going to the NULL state completes before the call returns, so no streaming thread of the
    // pipeline is still running when the segments are dropped.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    releaseSegments();
    gst_object_unref(pipeline);
    std::system(("rm -rf " + folder).c_str());
}

// A source pad outside any element, pushed from the test thread.
struct ManualSource
{
    explicit ManualSource(const char* name) : pad(gst_pad_new(name, GST_PAD_SRC))
    {
        // A new pad starts inactive and refuses data until it is activated.
        gst_pad_set_active(pad, TRUE);
    }
    ~ManualSource()
    {
        gst_pad_set_active(pad, FALSE);
        gst_object_unref(pad);
    }
    // Sends the events GStreamer requires ahead of any buffer, in their fixed order: stream start,
    // caps, segment. Call it once before push. The default segment starts at 0 with rate 1.0, so
    // in time format a pts of 2000000000 is a running time of 2 seconds.
    void start(const char* caps, GstFormat format = GST_FORMAT_TIME)
    {
        gst_pad_push_event(pad, gst_event_new_stream_start(GST_PAD_NAME(pad)));
        GstCaps* parsed = gst_caps_from_string(caps);
        gst_pad_push_event(pad, gst_event_new_caps(parsed));
        // The caps event holds its own reference, so the parsed caps are released here.
        gst_caps_unref(parsed);
        GstSegment segment;
        gst_segment_init(&segment, format);
        gst_pad_push_event(pad, gst_event_new_segment(&segment));
    }
    GstFlowReturn push(std::uint64_t pts, std::uint64_t dts, std::size_t size = 188)
    {
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
        // Newly allocated buffer memory is uninitialised; zeroing it keeps the output repeatable.
        gst_buffer_memset(buffer, 0, 0, size);
        GST_BUFFER_PTS(buffer) = pts;
        GST_BUFFER_DTS(buffer) = dts;
        // The push takes ownership of the buffer whatever the result, so it must not be
        // unreferenced or used here afterwards.
        return gst_pad_push(pad, buffer);
    }
    // After end of stream, further pushes return GST_FLOW_EOS and deliver nothing unless the
    // stream is started again.
    void end() { gst_pad_push_event(pad, gst_event_new_eos()); }

    GstPad* pad;
};

} // namespace TranscodingTests
