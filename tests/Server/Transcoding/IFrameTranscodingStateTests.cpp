// The I-frame state over the scripted transcoder: the stream header split off into the
// header segment, the I-frame bytes placed by their time, the pause of the other
// transcoders, the re-positioning on an executor thread, errors, and a session that closes
// while the producer waits past the window.
#include "Server/Transcoding/IFrameTranscodingState.h"
#include "Server/Transcoding/TranscodingSession.h"

#include "LiveSessionTopologies.h"
#include "StateTestSupport.h"
#include "TranscodingHome.h"

#include "tests/support/WaitFor.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace Ombrik::Talveen::Transcoding;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Logging::LoggingContext;
using Ombrik::TestSupport::waitFor;
using TranscodingTests::Piece;
using TranscodingTests::ScriptedTranscoder;
using TranscodingTests::StateHolder;

namespace {

const std::string kPlaylist = "iframe-mx0-pl0";
// Stream times are in nanoseconds.
constexpr std::uint64_t kSecond = 1'000'000'000;

// Taking the messages also empties the sink, so a check sees only what was logged since the last
// take.
TranscodingTests::RecordingSink& stateLog()
{
    return TranscodingTests::recordingSink("transcoding.stateIFrame");
}

// Counts messages whose text is exactly equal; the level, the first of the pair, is ignored.
int logged(const std::vector<std::pair<int, std::string>>& messages, const std::string& text)
{
    int count = 0;
    for (const auto& message : messages)
        count += message.second == text;
    return count;
}

// A muxer piece of that many bytes at that time: the scripted transcoder puts "<" in front of
// the first bytes of a segment, which the state asks for, so the header is "<" and 375 'h'
// and the rest 'i'.
Piece pieceOf(std::size_t size, std::uint64_t streamTime)
{
    // One less than the header size, as "<" fills the first place. For 1504 bytes that gives 375
    // 'h' and 1504 - 1 - 375 = 1128 'i'; for 376 bytes no 'i' is left. The size must be at least
    // 1, since the counts are unsigned.
    const std::size_t header = std::min<std::size_t>(size, IFrameTranscodingState::kHeaderBytes) - 1;
    return Piece{{kPlaylist}, streamTime, -1, std::string(header, 'h') + std::string(size - 1 - header, 'i')};
}

struct IFrameRig : StateHolder<IFrameTranscodingState>
{
    explicit IFrameRig(double segmentDuration = 2.0)
    {
        state = new IFrameTranscodingState(LoggingContext("iframe"), transcoder, segmentDuration, kPlaylist.c_str());
        // Discards what construction logged, so that tests count only their own messages.
        stateLog().take();
    }
    AutoPtr<Segment> request(std::int32_t index) { return state->getSegment(kPlaylist.c_str(), index, "", false); }
};

} // namespace

TEST(IFrameTranscodingStateTest, TheHeaderIsSplitOffAndTheRestPlacedByTime)
{
    struct Case
    {
        const char* name;
        std::size_t size;
        std::uint64_t streamTime;
        // What segment 4 and the header then hold; "waiting" when nothing reached them.
        std::string segment;
        std::string header;
        const char* warning;
    };
    const std::string header = "<" + std::string(375, 'h');
    // 9 s / 2 s = 4.5, so the piece falls into slot 4, which runs from 8 s to 10 s. Of its 1504
    // bytes 376 go to the header and 1128 to the segment.
    const Case cases[] = {
        {"a piece of 9 s in slots of 2 s is segment 4", 1504, 9 * kSecond, std::string(1128, 'i'), header, nullptr},
        {"377 bytes leave one byte of picture", 377, 9 * kSecond, "i", header, nullptr},
        {"376 bytes are only a header", 376, 9 * kSecond, "waiting", "waiting", "Segment with index 4 too small (376 bytes)"},
        {"a piece without time has no slot", 1504, Piece::kNoTime, "waiting", "waiting",
         "Data didn't have any timestamp; Discarding"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IFrameRig rig;
        // Both are requested before the delivery, so the same piece has to complete two segments
        // that are already waiting.
        AutoPtr<Segment> headerSegment = rig.request(Segment::headerSegmentIndex);
        AutoPtr<Segment> segment = rig.request(4);
        rig.transcoder->deliver(pieceOf(c.size, c.streamTime));
        // Bytes are read only from finished segments; the others are reported by a word that no
        // piece can produce.
        const auto state = [](const AutoPtr<Segment>& s) {
            return s->isFinished() ? TranscodingTests::bytesOf(s) : std::string("waiting");
        };
        EXPECT_EQ(state(segment), c.segment);
        EXPECT_EQ(state(headerSegment), c.header);
        if (c.warning)
            EXPECT_EQ(logged(stateLog().take(), c.warning), 1) << c.warning;
    }
}

TEST(IFrameTranscodingStateTest, TheHeaderIsFilledOnceAndAnsweredBeforeAnyData)
{
    IFrameRig rig;
    AutoPtr<Segment> header = rig.request(Segment::headerSegmentIndex);
    EXPECT_EQ(header->getIndex(), Segment::headerSegmentIndex);
    EXPECT_EQ(header->getPlaylist(), String(kPlaylist.c_str()));
    EXPECT_FALSE(header->isFinished());
    // The header costs no pause; as nothing positioned the transcoder yet, it starts it at 0.
    EXPECT_EQ(rig.transcoder->pauseCount(), 0);
    // The positioning happens on another thread, so the test has to wait for it.
    ASSERT_TRUE(waitFor([&] { return rig.transcoder->positions().size() == 1; }));
    EXPECT_EQ(rig.transcoder->positions(), (std::vector<double>{0.0}));

    AutoPtr<Segment> first = rig.request(1);
    Piece later = pieceOf(400, 3 * kSecond);
    // Gives the second piece a different header of the same length; if the header were filled
    // again, the 'x' would show.
    later.bytes.replace(0, 375, std::string(375, 'x'));
    rig.transcoder->deliver(pieceOf(400, 2 * kSecond));
    rig.transcoder->deliver(later);
    EXPECT_EQ(TranscodingTests::bytesOf(header), "<" + std::string(375, 'h'));
    // The same segment object is returned, not an equal copy.
    EXPECT_EQ(rig.request(Segment::headerSegmentIndex), header);
    // The piece at 2 s belongs to segment 1, and 400 - 376 leaves 24 bytes.
    EXPECT_EQ(TranscodingTests::bytesOf(first), std::string(24, 'i'));
    EXPECT_EQ(rig.transcoder->positions().size(), 1u);
}

TEST(IFrameTranscodingStateTest, RequestsPauseTheOthersAndSeekOnAnExecutorThread)
{
    IFrameRig rig(3.0);
    AutoPtr<Segment> segment = rig.request(30);
    EXPECT_EQ(rig.transcoder->pauseCount(), 1);
    EXPECT_EQ(rig.transcoder->lastPauseMilliseconds(), 1000);
    // Window 40: the seek starts 10 segments before the request, 20 × 3 s.
    ASSERT_TRUE(waitFor([&] { return rig.transcoder->positions().size() == 1; }));
    EXPECT_EQ(rig.transcoder->positions(), (std::vector<double>{60.0}));
    EXPECT_EQ(rig.transcoder->detachCount(), 1);
    // No positioning may be made while the state holds its lock.
    EXPECT_EQ(rig.transcoder->positionsUnderLock(), 0);
    // Both requests lie within the run started for 30, so they pause the other transcoders again
    // but cause no new seek.
    rig.request(31);
    rig.request(30);
    // The header waits for the run that a request started.
    rig.request(Segment::headerSegmentIndex);
    // Three segment requests make three pauses; the header request adds none.
    EXPECT_EQ(rig.transcoder->pauseCount(), 3);
    EXPECT_EQ(rig.transcoder->positions().size(), 1u);
    EXPECT_FALSE(rig.state->isEncrypted());
}

TEST(IFrameTranscodingStateTest, AnErrorCancelsWhatWaitsButIsNoSessionError)
{
    IFrameRig rig;
    AutoPtr<Segment> header = rig.request(Segment::headerSegmentIndex);
    AutoPtr<Segment> waiting = rig.request(4);
    rig.transcoder->deliverError("Internal data stream error.");
    EXPECT_TRUE(waiting->isCancelled());
    EXPECT_TRUE(header->isCancelled());
    // The error ends this state's segments only; it is not passed on as an error of the session.
    EXPECT_FALSE(rig.state->hasError());
    EXPECT_EQ(rig.state->getErrorMessage(), String());
    // A request that arrives after the error is answered at once with a cancelled segment instead
    // of waiting for data that will not come.
    EXPECT_TRUE(rig.request(5)->isCancelled());
}

TEST(IFrameTranscodingStateTest, TheEndServesSegmentsPastTheLastIFrame)
{
    IFrameRig rig;
    AutoPtr<Segment> past = rig.request(6);
    rig.transcoder->deliver(pieceOf(380, 2 * kSecond));
    // The piece lands in slot 1, and until the stream ends a later I-frame could still come for
    // segment 6.
    EXPECT_FALSE(past->isFinished());
    rig.transcoder->deliverEos({kPlaylist});
    // At the end the last I-frame stands in for the later slots: 380 - 376 = 4 bytes.
    EXPECT_EQ(TranscodingTests::bytesOf(past), "iiii");
}

TEST(IFrameTranscodingStateTest, MissingPartsAreRefused)
{
    EXPECT_THROW(new IFrameTranscodingState(LoggingContext("iframe"), nullptr, 3.0, "iframe"), Poco::NullPointerException);
}

// The producer waits past the window inside the delegate; closing the session lets it go.
TEST(IFrameTranscodingStateTest, ClosingTheSessionEndsAProducerWaitingPastTheWindow)
{
    AutoPtr<ScriptedTranscoder> transcoder(new ScriptedTranscoder);
    std::atomic<bool> destroyed{false};
    transcoder->setOnDestroy([&destroyed] { destroyed = true; });
    // The factory is shared by the whole process and captures locals by reference, so it is reset
    // as soon as the session has made its state.
    TranscodingSession::setStateFactory([&](const LoggingContext& context, const InitRequest&,
                                            const AutoPtr<LiveTopology>& topology, const BaseGstTranscoder::Options&) {
        return TranscodingSession::StatePtr(new IFrameTranscodingState(
            context, transcoder, topology->getSegmentDuration(),
            topology->getIFramePlaylistDescriptions()[0]->getPlaylist()->getName()));
    });
    AutoPtr<LiveTopology> topology = LiveSessionTopologies::iframeTopology(600.0);
    const String playlist = topology->getIFramePlaylistDescriptions()[0]->getPlaylist()->getName();
    TranscodingSession::TopologyVector topologies;
    topologies->push_back(topology);
    AutoPtr<TranscodingSession> session(
        new TranscodingSession(LoggingContext("session"), "session-1", InitRequest(), topologies, nullptr, false));
    AutoPtr<Segment> segment = session->getState(playlist)->getSegment(playlist, 5, "", false);
    TranscodingSession::setStateFactory(nullptr);
    // These are delivered on the test's own thread, so none of them may wait: with segment 5
    // requested and a window of 40, slot 45 is still inside and 46 is the first one outside.
    for (std::uint64_t slot : {0, 39, 45})
        transcoder->deliver(Piece{{playlist.str()}, slot * 3 * kSecond, -1, std::string(400, 'i')});
    stateLog().take();
    std::atomic<bool> returned{false};
    // The delivery of slot 46 blocks, so it needs a thread of its own.
    std::thread producer([&] {
        transcoder->deliver(Piece{{playlist.str()}, 46 * 3 * kSecond, -1, std::string(400, 'i')});
        returned = true;
    });
    // Seeing the message means that the producer has reached the wait; closing the session earlier
    // would not test it.
    EXPECT_TRUE(waitFor([&] { return logged(stateLog().take(), "Index is out of current bounds. Waiting...") == 1; }));

    // Drops the test's own reference, so that the transcoder's end depends on the session letting
    // go of it.
    transcoder = nullptr;
    session = nullptr;
    EXPECT_TRUE(waitFor([&] { return returned.load(); }, 1000));
    producer.join();
    // The transcoder's "<" makes 401 bytes of the 400, and 401 - 376 = 25.
    EXPECT_EQ(TranscodingTests::bytesOf(segment), std::string(25, 'i'));
    // The last reference may be dropped on another thread, hence the wait. The flag proves that
    // nothing keeps the transcoder alive after the session.
    EXPECT_TRUE(waitFor([&] { return destroyed.load(); }));
}
