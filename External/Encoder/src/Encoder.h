#pragma once

#include "External/Common/Atom.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <string>
#include <thread>

namespace Ombrik {
namespace Talveen {
namespace External {

class StreamManager;

// Encodes one stream to H.264 on its own thread: a bin of "x264enc" feeding an "appsink",
// built on the first input, whose output goes back to the peer as OutputDataAtoms and a
// final EndOfStreamAtom. It ends when its stream is closed. An element error closes the
// stream on both sides (a CloseStreamAtom to the peer), so that the peer does not wait for
// an end of stream that will not come.
class Encoder
{
public:
    Encoder(StreamManager& manager, std::string streamName);
    // Joins the thread; the stream must be closed first.
    ~Encoder();

    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // True once the thread has nothing left to do.
    bool finished() const { return _finished; }

private:
    void run();
    void setUp(Atom& atom);
    void processAtom(Atom& atom);
    void fail(const std::string& reason);
    void tearDown();

    static GstFlowReturn newSample(GstAppSink* sink, gpointer self);
    static void endOfStream(GstAppSink* sink, gpointer self);
    static gboolean applySetting(GQuark field, const GValue* value, gpointer element);
    static GstBusSyncReply busMessage(GstBus* bus, GstMessage* message, gpointer self);

    StreamManager& _manager;
    const std::string _streamName;
    GstElement* _bin = nullptr;
    GstElement* _encoderElement = nullptr;
    GstElement* _sinkElement = nullptr;
    GstSegment* _lastSegment = nullptr;
    std::atomic<bool> _failed{false};
    std::atomic<bool> _finished{false};
    std::thread _encoderThread;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
