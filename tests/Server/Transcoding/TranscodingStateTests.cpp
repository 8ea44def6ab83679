/*
 * Drives a regular and a simple transcoding state against a scripted transcoder and checks
 * construction, error handling, streaming and release. A test asks the state for segments, plays
 * the transcoder's part by delivering pieces, an error or an end of stream, and then reads the
 * segments back. Release is observed through the transcoder: the test drops its own handle first,
 * so the transcoder's destruction shows that the state has let go of it. The log sink and the
 * error bus outlive a single test, so earlier log messages are cleared and bus delegates removed
 * again.
 */
#include "Server/Core/Logging/CategoryRegistry.h"
#include "Server/Transcoding/RegularTranscodingState.h"
#include "Server/Transcoding/SimpleTranscodingState.h"
#include "Server/Transcoding/TranscodingErrorBus.h"

#include "StateTestSupport.h"
#include "TranscodingHome.h"

#include <Poco/Exception.h>
#include <Poco/Thread.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

using namespace Ombrik::Talveen::Transcoding;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Logging::LoggingContext;
using TranscodingTests::Piece;
using TranscodingTests::SampleTopology;
using TranscodingTests::ScriptedTranscoder;
using TranscodingTests::StateHolder;

namespace {

// A test empties this sink with take() before it acts, so that a later take() returns only the
// messages it caused itself.
TranscodingTests::RecordingSink& stateSink()
{
    return TranscodingTests::recordingSink("transcoding.state");
}

// Builds either kind of state over a transcoder.
using MakeState = std::function<AutoPtr<TranscodingState>(const AutoPtr<ScriptedTranscoder>&, const SampleTopology&)>;

AutoPtr<TranscodingState> makeRegular(const AutoPtr<ScriptedTranscoder>& transcoder, const SampleTopology& sample)
{
    return new RegularTranscodingState(LoggingContext("test"), transcoder, sample.topology, 15, 5);
}

AutoPtr<TranscodingState> makeSimple(const AutoPtr<ScriptedTranscoder>& transcoder, const SampleTopology& sample)
{
    return new SimpleTranscodingState(LoggingContext("test"), transcoder, sample.topology);
}

// Releases the state and waits until it has taken the transcoder with it.
void release(AutoPtr<TranscodingState>& state, AutoPtr<ScriptedTranscoder>& transcoder)
{
    // The hook has to be set while the test still has its handle. Then both handles go, the
    // transcoder's first, which leaves the state's own reference to keep the transcoder alive.
    // Destruction may happen on another thread after the assignment has returned, hence the atomic
    // flag and the wait.
    std::atomic<bool> destroyed{false};
    transcoder->setOnDestroy([&destroyed] { destroyed = true; });
    transcoder = nullptr;
    state = nullptr;
    EXPECT_TRUE(Ombrik::TestSupport::waitFor([&destroyed] { return destroyed.load(); }));
}

// Tells whether the state had recorded the error when the bus passed it on.
class ErrorWitness : public TranscodingErrorBus::Delegate
{
public:
    // Called while the state is still handling the error, so sampling hasError() here shows which
    // of the two came first. Without a state the entry is false.
    void transcodingError(const String& message) override
    {
        messages.push_back(message.str());
        recordedBefore.push_back(state && state->hasError());
    }

    // Borrowed, not owned: the state must stay alive for as long as the witness is registered with
    // the bus.
    TranscodingState* state = nullptr;
    std::vector<std::string> messages;
    std::vector<bool> recordedBefore;
};

} // namespace

TEST(TranscodingStateTest, ConstructionAndTheSmallOperations)
{
    struct Case
    {
        const char* name;
        MakeState make;
        bool accurateSeek;
        bool encrypted;
    };
    // The flags are the expected results for each kind: the regular state asks the transcoder for
    // accurate seeking and reports encryption, the simple one does neither.
    for (const Case& c : {Case{"regular", makeRegular, true, true}, Case{"simple", makeSimple, false, false}}) {
        SCOPED_TRACE(c.name);
        SampleTopology sample;
        AutoPtr<ScriptedTranscoder> transcoder(new ScriptedTranscoder);
        AutoPtr<TranscodingState> state = c.make(transcoder, sample);

        // Compared as the base type, since a base subobject can lie at a different address than
        // the whole object.
        EXPECT_EQ(transcoder->weakPtr().lock().get(), static_cast<Transcoder::Delegate*>(state.get()));
        EXPECT_EQ(transcoder->accurateSeek(), c.accurateSeek);
        EXPECT_FALSE(state->hasError());
        EXPECT_EQ(state->getErrorMessage(), String(""));
        EXPECT_EQ(state->isEncrypted(), c.encrypted);
        // The cast yields null for the simple state, so this block runs for the regular one alone.
        if (AutoPtr<RegularTranscodingState> regular = state.cast<RegularTranscodingState>()) {
            EXPECT_FALSE(regular->hasSegments());
            EXPECT_EQ(regular->getStartSegmentIndex(), 0);
            // A segment the state does not hold changes nothing.
            AutoPtr<Segment> stranger(new Segment(0, sample.main.c_str(), 0));
            // Paused beforehand so that a resume by segmentDelivered() would be visible.
            stranger->pause();
            regular->segmentDelivered(stranger);
            EXPECT_TRUE(stranger->isPaused());
            EXPECT_FALSE(regular->hasSegments());
        }
        release(state, transcoder);
    }
}

TEST(TranscodingStateTest, MissingPartsAreRefused)
{
    SampleTopology sample;
    AutoPtr<ScriptedTranscoder> transcoder(new ScriptedTranscoder);
    // A throwing constructor makes the new expression free its memory, so there is nothing to
    // delete here.
    EXPECT_THROW(new RegularTranscodingState(LoggingContext(), nullptr, sample.topology, 15, 5), Poco::NullPointerException);
    EXPECT_THROW(new SimpleTranscodingState(LoggingContext(), nullptr, sample.topology), Poco::NullPointerException);
    EXPECT_THROW(new RegularTranscodingState(LoggingContext(), transcoder, nullptr, 15, 5), Poco::NullPointerException);
    EXPECT_THROW(new SimpleTranscodingState(LoggingContext(), transcoder, nullptr), Poco::NullPointerException);
    // Nothing was made the transcoder's delegate.
    EXPECT_EQ(transcoder->weakPtr().lock(), nullptr);
}

TEST(TranscodingStateTest, TheLastReleaseOnAStreamingThreadDestroysTheStateOnAnExecutorThread)
{
    stateSink().take();
    SampleTopology sample;
    AutoPtr<ScriptedTranscoder> transcoder(new ScriptedTranscoder);
    AutoPtr<TranscodingState> state = makeRegular(transcoder, sample);

    // The hook sets this flag last. A waiter that sees it true also sees the thread id and name,
    // which are plain variables written just before it.
    std::atomic<bool> destroyed{false};
    std::thread::id destroyingThread;
    std::string destroyingName;
    transcoder->setOnDestroy([&] {
        destroyingThread = std::this_thread::get_id();
        // Poco returns null for a thread it did not start; the name then stays empty and the
        // prefix check below fails.
        Poco::Thread* current = Poco::Thread::current();
        destroyingName = current ? current->getName() : "";
        destroyed = true;
    });
    // From here on the state's reference keeps the transcoder alive, so the hook fires as a
    // consequence of the state's end.
    transcoder = nullptr;

    std::thread::id releasingThread;
    std::thread streaming([&] {
        releasingThread = std::this_thread::get_id();
        state = nullptr;
    });
    // Joining first makes releasingThread readable here without a lock.
    streaming.join();

    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return destroyed.load(); }));
    EXPECT_NE(destroyingThread, releasingThread);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and whatever follows in the thread's name is ignored.
    EXPECT_EQ(destroyingName.rfind("Async Executor", 0), 0u) << destroyingName;
    bool logged = false;
    for (const auto& [priority, text] : stateSink().take())
        logged = logged || text == "Requested instance delete - scheduling destroy";
    EXPECT_TRUE(logged);
}

TEST(TranscodingStateTest, ErrorsReachTheBusBeforeTheStateRecordsThem)
{
    for (const MakeState& make : {MakeState(makeRegular), MakeState(makeSimple)}) {
        SampleTopology sample;
        AutoPtr<ScriptedTranscoder> transcoder(new ScriptedTranscoder);
        AutoPtr<TranscodingState> state = make(transcoder, sample);
        ErrorWitness witness;
        witness.state = state.get();
        TranscodingErrorBus::instance()->addDelegate(&witness);
        // An outstanding request, needed to show further down that an error cancels segments still
        // waiting for data.
        AutoPtr<Segment> pending = state->getSegment(sample.main.c_str(), 3, "agent", false);

        transcoder->deliverError("Internal data stream error.");
        // The bus was given the address of a local object, so it has to be taken off before the
        // witness goes out of scope.
        TranscodingErrorBus::instance()->removeDelegate(&witness);

        EXPECT_EQ(witness.messages, std::vector<std::string>{"Internal data stream error."});
        // Exactly one call, made while hasError() was still false; the checks that follow show the
        // error recorded afterwards.
        EXPECT_EQ(witness.recordedBefore, std::vector<bool>{false});
        EXPECT_TRUE(state->hasError());
        EXPECT_EQ(state->getErrorMessage(), String("Internal data stream error."));
        EXPECT_TRUE(pending->isCancelled());
        release(state, transcoder);
    }
}

// The simple state: a main request restarts the stream at the index in seconds, the other
// playlists follow it, and the stream ends with its end of stream.
TEST(SimpleTranscodingStateTest, MainRequestsRestartTheStream)
{
    SampleTopology sample(0.0);
    StateHolder<SimpleTranscodingState> holder;
    holder.state = new SimpleTranscodingState(LoggingContext("simple"), holder.transcoder, sample.topology);
    ScriptedTranscoder& transcoder = *holder.transcoder;

    // Before any request nothing is kept.
    transcoder.deliver(Piece{{sample.main, sample.subtitles}, 0, -1, "early"});
    // Index 10 is taken directly as a position of 10 s, which matches the 10'000'000'000 ns of the
    // piece delivered next.
    AutoPtr<Segment> old = holder.state->getSegment(sample.main.c_str(), 10, "", false);
    transcoder.deliver(Piece{{sample.main}, 10'000'000'000, -1, "old"});

    // A second main request cancels the first one's segment and repositions to 125 s, giving the
    // positions 10 and 125 and one detach for each main request.
    AutoPtr<Segment> stream = holder.state->getSegment(sample.main.c_str(), 125, "", false);
    EXPECT_TRUE(old->isCancelled());
    EXPECT_EQ(transcoder.positions(), (std::vector<double>{10, 125}));
    EXPECT_EQ(transcoder.detachCount(), 2);

    transcoder.deliver(Piece{{sample.main, sample.subtitles}, 125'000'000'000, -1, "a"});
    transcoder.deliver(Piece{{sample.main, sample.subtitles}, 126'000'000'000, -1, "b"});
    // Asked for only after both pieces have arrived, yet it gets them: the state keeps what it
    // received for a playlist since the last restart. Neither "early" nor "old" shows up, as they
    // came before that restart.
    AutoPtr<Segment> subtitles = holder.state->getSegment(sample.subtitles.c_str(), 125, "", false);
    // Index 126 is not the one the stream was started at, so this segment stays empty although a
    // piece at 126 s has been delivered.
    AutoPtr<Segment> other = holder.state->getSegment(sample.subtitles.c_str(), 126, "", false);
    EXPECT_EQ(TranscodingTests::bytesOf(subtitles), "<ab");
    // Repeating a request returns the same segment object, not a copy.
    EXPECT_EQ(holder.state->getSegment(sample.subtitles.c_str(), 125, "", false), subtitles);

    // The end is announced for the main playlist alone, so its reader gets a final status while
    // the subtitles segment remains open.
    transcoder.deliverEos({sample.main});
    int status = -1;
    EXPECT_EQ(TranscodingTests::readAll(stream, 30, &status), "<ab");
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(subtitles->isFinished());
    EXPECT_TRUE(TranscodingTests::bytesOf(other).empty());

    transcoder.deliverForwardTime({sample.subtitles}, 7);
    EXPECT_EQ(transcoder.muxerTime(), 7u);
}

// The simple state copies a piece with the transcoder's lock released: a main request that
// repositions the transcoder meanwhile gets a fresh stream, and the piece of the old run goes
// nowhere.
TEST(SimpleTranscodingStateTest, ARepositionWhileAPieceIsCopiedStartsAFreshStream)
{
    // Asks for the bytes only once another thread's main request has gone through.
    class RepositioningData : public Transcoder::Delegate::Data
    {
    public:
        explicit RepositioningData(std::function<void()> during) : during(std::move(during)) {}
        Ombrik::Foundation::Pick<Bytes> getData(bool) override
        {
            // Runs in the middle of the copy, so the reposition is complete before the old bytes
            // are handed back.
            during();
            Bytes bytes;
            bytes->assign({'o', 'l', 'd'});
            return Ombrik::Foundation::Pick<Bytes>(bytes);
        }
        // 10 s is the position of the first request, so the piece clearly belongs to the run that
        // is being replaced.
        std::uint64_t getStreamTime() override { return 10'000'000'000; }

    private:
        std::function<void()> during;
    };

    SampleTopology sample(0.0);
    StateHolder<SimpleTranscodingState> holder;
    holder.state = new SimpleTranscodingState(LoggingContext("simple"), holder.transcoder, sample.topology);
    AutoPtr<Segment> old = holder.state->getSegment(sample.main.c_str(), 10, "", false);
    AutoPtr<Segment> fresh;
    RepositioningData data([&] {
        // Another thread is essential: Poco::Mutex is recursive, so a request on this thread would
        // get through even with the lock still held. The join keeps the copy waiting until the new
        // stream exists.
        std::thread request([&] { fresh = holder.state->getSegment(sample.main.c_str(), 125, "", false); });
        request.join();
    });
    {
        // The test calls newData() in the transcoder's place and therefore enters with the
        // transcoder's lock held, which the state then releases around the copy.
        Poco::Mutex::ScopedLock guard(*holder.transcoder->getLock());
        TranscoderDelegate::PlaylistSet playlists;
        playlists->insert(sample.main.c_str());
        holder.state->newData(playlists, data);
    }
    // Set only if newData() really asked for the bytes; otherwise the checks below would prove
    // nothing.
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(old->isCancelled());
    EXPECT_TRUE(TranscodingTests::bytesOf(old).empty());
    EXPECT_TRUE(fresh->isEmpty());
    EXPECT_EQ(holder.transcoder->positions(), (std::vector<double>{10, 125}));
    // No reposition was made while the transcoder's lock was held.
    EXPECT_EQ(holder.transcoder->positionsUnderLock(), 0);
}
