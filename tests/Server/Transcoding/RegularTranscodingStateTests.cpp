/*
 * Drives a RegularTranscodingState through a scripted transcoder and checks how it cuts delivered
 * data into 5 s segments, when it seeks, what it removes and whom it holds back. Each test builds
 * a Regular fixture, pushes pieces, ends of stream or errors in from the transcoder side, asks for
 * segments from the player side, and then compares the listed segments, the recorded seek
 * positions and the log. Most calls run on the test's own thread; the tests of blocking and of
 * whole runs replay a timeline on a producer thread and therefore wait for a condition before they
 * assert. The log sink is shared between the tests, so its messages are taken before a step whose
 * logging matters.
 */
#include "Server/Core/Logging/CategoryRegistry.h"
#include "Server/Transcoding/RegularTranscodingState.h"

#include "StateTestSupport.h"
#include "TranscodingHome.h"

#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace Ombrik::Talveen::Transcoding;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Logging::LoggingContext;
using Ombrik::TestSupport::waitFor;
using TranscodingTests::bytesOf;
using TranscodingTests::Piece;
using TranscodingTests::SampleTopology;
using TranscodingTests::ScriptedTranscoder;

namespace {

// Stream times are integers with 1,000,000,000 units to the second, so 12.4 s is written
// 12'400'000'000.
constexpr std::uint64_t kSecond = 1'000'000'000;

TranscodingTests::RecordingSink& regularSink()
{
    return TranscodingTests::recordingSink("transcoding.stateRegular");
}

// Compares the whole message, not a part of it, so the playlist name and the count in an expected
// text must match exactly.
bool logged(const std::vector<std::pair<int, std::string>>& messages, const std::string& text)
{
    return std::any_of(messages.begin(), messages.end(), [&](const auto& message) { return message.second == text; });
}

// A regular state (15, 5) over a scripted transcoder and the sample topology, with 5 s
// segments.
struct Regular : TranscodingTests::StateHolder<RegularTranscodingState>
{
    Regular()
    {
        // Messages left by an earlier test are taken out before the state exists, so that what a
        // test reads later comes from its own state.
        regularSink().take();
        // The tests rely on both numbers: 15 is how many indexes behind a request stay listed, and
        // 5 is how far ahead of production a request may lie without a seek.
        state = new RegularTranscodingState(LoggingContext("regular"), transcoder, sample.topology, 15, 5);
    }

    // The default agent is the same for every call, so a test that leaves it out never triggers
    // the release that a change of user agent brings. The segment comes back as the state returns
    // it, which is null after an error.
    AutoPtr<Segment> get(const std::string& playlist, std::int32_t index, const char* agent = "agent",
                         bool prepare = false)
    {
        return state->getSegment(playlist.c_str(), index, agent, prepare);
    }
    // A piece at the start of the segment of that index plus an offset in seconds.
    void data(const std::string& playlist, std::int32_t index, const std::string& bytes, double offset = 0.5)
    {
        // The piece carries -1 as its own index, so the state has to derive the index from the
        // time. Index 3 with the default offset gives 15.5 s, or 15,500,000,000, which falls in
        // the segment from 15 s to 20 s.
        transcoder->deliver(Piece{{playlist}, static_cast<std::uint64_t>((index * 5.0 + offset) * kSecond), -1, bytes});
    }
    // The listed segment, or null.
    AutoPtr<Segment> listed(const std::string& playlist, std::int32_t index)
    {
        for (const AutoPtr<Segment>& segment : state->getSegments())
            if (segment->getPlaylist() == String(playlist.c_str()) && segment->getIndex() == index)
                return segment;
        // Null stands for "not listed". Tests compare it with a segment they still hold to see
        // whether the state has dropped that segment.
        return nullptr;
    }
    // The listed indexes of a playlist, in list order.
    std::vector<int> indexes(const std::string& playlist)
    {
        // The order of the list is kept and duplicates are not merged, so a comparison with
        // range() also fails on a segment that is listed twice or out of order.
        std::vector<int> found;
        for (const AutoPtr<Segment>& segment : state->getSegments())
            if (segment->getPlaylist() == String(playlist.c_str()))
                found.push_back(segment->getIndex());
        return found;
    }

    SampleTopology sample;
};

// The upper bound is left out: range(4, 20) holds 4 to 19, which is 16 values.
std::vector<int> range(int from, int to)
{
    std::vector<int> values;
    for (int i = from; i < to; ++i)
        values.push_back(i);
    return values;
}

} // namespace

TEST(RegularTranscodingStateTest, DataIsCutByStreamTimeOrItsOwnIndex)
{
    // One piece and the segment it must land in; finished tells whether that single piece also
    // completes the segment.
    struct Case
    {
        std::uint64_t streamTime;
        std::int32_t ownIndex;
        std::int32_t expectedIndex;
        bool finished;
    };
    // 12.4 s lies in segment 2 (10 s to 15 s), exactly 10 s already belongs to 2, and one unit
    // less still belongs to 1. An own index wins over the time: 3 s alone would mean segment 0,
    // but index 7 is used. A piece with its own index is a whole segment, hence finished at once.
    for (const Case& c : {Case{12'400'000'000, -1, 2, false}, Case{10 * kSecond, -1, 2, false},
                          Case{10 * kSecond - 1, -1, 1, false}, Case{Piece::kNoTime, 7, 7, true},
                          Case{3 * kSecond, 7, 7, true}}) {
        SCOPED_TRACE(c.streamTime);
        Regular regular;
        // One call names two playlists, and each must get its own segment with the same bytes.
        regular.transcoder->deliver(Piece{{regular.sample.main, regular.sample.subtitles}, c.streamTime, c.ownIndex, "x"});
        for (const std::string& playlist : {regular.sample.main, regular.sample.subtitles}) {
            AutoPtr<Segment> segment = regular.listed(playlist, c.expectedIndex);
            ASSERT_NE(segment, nullptr) << playlist;
            EXPECT_EQ(regular.indexes(playlist).size(), 1u);
            // The "<" stands once at the start of a segment's bytes, before the first piece, so
            // "<x" also shows that the piece was added exactly once.
            EXPECT_EQ(bytesOf(segment), "<x");
            EXPECT_EQ(segment->isFinished(), c.finished);
        }
    }

    // Names of other topologies are passed over.
    {
        Regular regular;
        // The unknown name comes first, which shows that passing over it does not end the handling
        // of the names after it.
        regular.transcoder->deliver(Piece{{"iframe-mx0-pl0", regular.sample.main}, 0, -1, "x"});
        regular.transcoder->deliverEos({"iframe-mx0-pl0"});
        EXPECT_EQ(regular.indexes(regular.sample.main), std::vector<int>{0});
        // Counts the segments of all playlists, so neither the piece nor the end of stream may
        // have listed anything under the unknown name.
        EXPECT_EQ(regular.state->getSegments().size(), 1u);
    }

    // Neither time nor index: the piece is dropped for every playlist of the call.
    Regular regular;
    regular.transcoder->deliver(Piece{{regular.sample.main, regular.sample.subtitles}, Piece::kNoTime, -1, "x"});
    EXPECT_FALSE(regular.state->hasSegments());
    EXPECT_TRUE(logged(regularSink().take(), "Data didn't have any timestamp or index; Discarding"));
}

// The item lasts 600 s (segments 0 to 119): a stream time past one more segment, or one that
// does not fit a segment index at all, stays in the segment being filled.
TEST(RegularTranscodingStateTest, ATimePastTheEndStaysInTheSegmentBeingFilled)
{
    // With filling set, segment 3 is the one being filled; without it, no segment exists when the
    // odd time arrives.
    struct Case
    {
        const char* name;
        bool filling; // segment 3 holds bytes first
        std::uint64_t streamTime;
        std::int32_t expectedIndex;
        bool warned;
    };
    // A value just below the top of the unsigned range, such as a subtraction that went below zero
    // leaves behind. Divided by 5 s it gives an index of about 3.7 billion, more than a signed
    // 32-bit index can hold.
    const std::uint64_t wrapped = std::numeric_limits<std::uint64_t>::max() - kSecond;
    // 600.5 s gives index 120, the one segment allowed after 119. 605 s gives 121 and stays in 3.
    // The third time gives index 2^31, one more than the largest signed 32-bit value, while the
    // time itself still fits 64 bits. With nothing filled yet, the piece goes to segment 0.
    for (const Case& c : {Case{"the last packets' overrun", true, 600 * kSecond + kSecond / 2, 120, false},
                          Case{"past the overrun", true, 605 * kSecond, 3, true},
                          Case{"past a segment index", true, (1ULL << 31) * 5 * kSecond, 3, true},
                          Case{"wrapped", true, wrapped, 3, true}, Case{"wrapped, nothing yet", false, wrapped, 0, true}}) {
        SCOPED_TRACE(c.name);
        Regular regular;
        if (c.filling)
            regular.data(regular.sample.main, 3, "a");
        regularSink().take();
        regular.transcoder->deliver(Piece{{regular.sample.main}, c.streamTime, -1, "x"});
        AutoPtr<Segment> segment = regular.listed(regular.sample.main, c.expectedIndex);
        ASSERT_NE(segment, nullptr);
        // Only the overrun opens a new segment next to 3. In the other cases the list must hold
        // the one segment and nothing more.
        const std::vector<int> expected =
            c.expectedIndex == 120 ? std::vector<int>{3, 120} : std::vector<int>{c.expectedIndex};
        EXPECT_EQ(regular.indexes(regular.sample.main), expected);
        // Moving on to 120 finishes segment 3, whereas a piece that stays put must leave its
        // segment open for more data.
        if (c.expectedIndex == 120)
            EXPECT_TRUE(regular.listed(regular.sample.main, 3)->isFinished());
        else
            EXPECT_FALSE(segment->isFinished());
        regular.transcoder->deliverEos({regular.sample.main});
        const std::string bytes = bytesOf(segment);
        // Looking at the last byte alone fits every case, whether the piece followed earlier bytes
        // or opened the segment.
        EXPECT_EQ(bytes.back(), 'x') << bytes;
        const auto messages = regularSink().take();
        // This warning is searched for by a part of its text, so logged(), which wants the full
        // message, does not serve here.
        const bool warned = std::any_of(messages.begin(), messages.end(), [](const auto& message) {
            return message.second.find("lies past the end") != std::string::npos;
        });
        EXPECT_EQ(warned, c.warned);
    }
}

TEST(RegularTranscodingStateTest, DataForANewIndexFinishesTheEarlierSegmentsThatHoldBytes)
{
    // The function prepares the earlier segment inside a fresh fixture and returns it, so that
    // each case starts from an untouched state.
    struct Case
    {
        const char* name;
        std::function<AutoPtr<Segment>(Regular&)> earlier;
        bool finished;
    };
    const std::vector<Case> cases = {
        {"filling", [](Regular& r) { r.data(r.sample.main, 2, "a"); return r.listed(r.sample.main, 2); }, true},
        {"requested, empty",
         [](Regular& r) {
             // The request alone lists the segment. It holds no bytes, and data for index 3 must
             // not finish it, or a reader waiting for it would get an empty segment as complete.
             r.get(r.sample.variant, 2);
             return r.listed(r.sample.variant, 2);
         },
         false},
        {"other playlist", [](Regular& r) { r.data(r.sample.subtitles, 2, "s"); return r.listed(r.sample.subtitles, 2); },
         false},
        {"later index", [](Regular& r) { r.data(r.sample.main, 4, "a"); return r.listed(r.sample.main, 4); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Regular regular;
        AutoPtr<Segment> earlier = c.earlier(regular);
        ASSERT_NE(earlier, nullptr);
        // Both video playlists get index 3, so each prepared video segment sees a delivery in its
        // own playlist. The subtitles get none, which is why their segment must stay open.
        regular.data(regular.sample.main, 3, "b");
        regular.data(regular.sample.variant, 3, "b");
        EXPECT_EQ(earlier->isFinished(), c.finished);
        // Holds for the last case too: although 4 is listed already, data for 3 still gets a
        // segment of its own.
        EXPECT_EQ(bytesOf(regular.listed(regular.sample.main, 3)), "<b");
    }
}

TEST(RegularTranscodingStateTest, ProducersAreThrottledPerPlaylist)
{
    // A main playlist's producer waits at 20 listed segments until a request removes past
    // ones.
    {
        Regular regular;
        std::vector<Piece> timeline;
        // One piece for each segment, at 0 s, 5 s, 10 s and so on, makes the number of pieces
        // equal to the number of segments. With 22 pieces the producer has more to give both times
        // it is stopped.
        for (int i = 0; i < 22; ++i)
            timeline.push_back(Piece{{regular.sample.main}, static_cast<std::uint64_t>(i) * 5 * kSecond, -1, "m"});
        regular.transcoder->setTimeline(timeline, false);
        regular.get(regular.sample.main, 0);
        // The producer runs on its own thread, so the list and the log are looked at only once it
        // has come to a halt inside its call to the state.
        ASSERT_TRUE(waitFor([&] { return regular.transcoder->runPieces() == 20 && regular.transcoder->insideDelegate(); }));
        EXPECT_EQ(regular.indexes(regular.sample.main), range(0, 20));
        EXPECT_TRUE(logged(regularSink().take(), "Have too many segments buffered for playlist mx0-pl0 (20), waiting"));

        // 16 - 15 = 1, so only segment 0 goes. That leaves 19 and makes room for a single new one,
        // index 20, after which the producer is stopped at 20 listed segments again.
        regular.get(regular.sample.main, 16);
        ASSERT_TRUE(waitFor([&] { return regular.transcoder->runPieces() == 21 && regular.transcoder->insideDelegate(); }));
        EXPECT_EQ(regular.indexes(regular.sample.main), range(1, 21));
        EXPECT_TRUE(logged(regularSink().take(), "Playlist mx0-pl0 resuming"));
        // The producer is blocked once more at this point; shutting down lets it leave its wait
        // before the fixture goes away.
        regular.state->shutDown();
    }
    // An alternative playlist's producer is slowed from 22 segments on, never blocked.
    {
        Regular regular;
        // These calls run on the test's own thread, where a wait such as the one for main
        // playlists would hang the test. Indexes 0 to 20 make 21 segments, one short of the limit.
        for (int i = 0; i < 21; ++i)
            regular.data(regular.sample.audio, i, "a");
        EXPECT_FALSE(logged(regularSink().take(), "Have too many segments buffered for playlist mx2-pl1-alt, throttling down"));
        regular.data(regular.sample.audio, 21, "a");
        // The clock starts after the 22nd segment is in, so it measures just the delivery that
        // finds 22 segments listed.
        const Poco::Timestamp started;
        regular.data(regular.sample.audio, 22, "a");
        // Poco counts elapsed time in microseconds, so the delivery must have taken at least 40
        // ms.
        EXPECT_GE(started.elapsed(), 40'000) << "delayed by the throttle";
        EXPECT_TRUE(logged(regularSink().take(), "Have too many segments buffered for playlist mx2-pl1-alt, throttling down"));
        // All 23 segments are there: slowing down loses no data.
        EXPECT_EQ(regular.indexes(regular.sample.audio), range(0, 23));
    }
}

TEST(RegularTranscodingStateTest, RequestsThatMissTheMainPlaylistSeekOnce)
{
    Regular regular;
    ScriptedTranscoder& transcoder = *regular.transcoder;
    const SampleTopology& s = regular.sample;

    // A fresh state seeks for segment 10 of a main playlist: 10 × 5 s.
    AutoPtr<Segment> first = regular.get(s.main, 10);
    EXPECT_EQ(transcoder.positions(), std::vector<double>{50});
    // The delegate is detached once for each seek; the later checks of this count show that
    // requests without a seek leave it alone.
    EXPECT_EQ(transcoder.detachCount(), 1);
    EXPECT_EQ(regular.state->getStartSegmentIndex(), 10);
    // The request returns at once with an open, empty segment, which the pipeline fills later.
    EXPECT_TRUE(bytesOf(first).empty());
    EXPECT_FALSE(first->isFinished());
    EXPECT_EQ(regular.transcoder->positionsUnderLock(), 0);

    // Another variant at the index being produced, and a playlist already listed: no seek.
    AutoPtr<Segment> variant = regular.get(s.variant, 10);
    // The same object is returned, so several readers of one segment share its bytes.
    EXPECT_EQ(regular.get(s.main, 10), first);
    EXPECT_EQ(transcoder.positions().size(), 1u);

    EXPECT_EQ(transcoder.detachCount(), 1);

    // A player fetches ahead while segment 10 is made: within the look-ahead (5) of what the
    // pipeline produces no seek cancels the segment in delivery; beyond it a seek follows.
    AutoPtr<Segment> next = regular.get(s.main, 11);
    // 15 is 10 + 5, the last index that still counts as within the look-ahead.
    EXPECT_EQ(regular.get(s.variant, 15)->getIndex(), 15);
    EXPECT_EQ(transcoder.positions().size(), 1u);
    EXPECT_FALSE(first->isCancelled());
    EXPECT_FALSE(next->isCancelled());
    // 21 lies more than 5 beyond even the highest index asked for so far, 15, so a seek must
    // follow, to 21 × 5 = 105 s.
    regular.get(s.main, 21);
    EXPECT_EQ(transcoder.positions(), (std::vector<double>{50, 105}));
    // After the seek nothing would ever fill the old segment, so it is cancelled to free a reader
    // that waits on it.
    EXPECT_TRUE(first->isCancelled());
}

TEST(RegularTranscodingStateTest, ASeekKeepsOnlyTheOpenEmptySegmentsOfItsIndex)
{
    // Each function prepares one segment before the seek to index 40; preserved tells whether that
    // very object must outlive the seek.
    struct Case
    {
        const char* name;
        std::function<AutoPtr<Segment>(Regular&)> make;
        bool preserved;
    };
    const std::vector<Case> cases = {
        {"other index", [](Regular& r) { return r.get(r.sample.audio, 10); }, false},
        {"seek index, empty", [](Regular& r) { return r.get(r.sample.subtitles, 40); }, true},
        {"seek index, holding bytes",
         [](Regular& r) {
             // Audio is not held back, so a reader may already have taken these bytes. The segment
             // cannot be started again and is cancelled.
             r.data(r.sample.audio, 40, "a");
             return r.listed(r.sample.audio, 40);
         },
         false},
        {"seek index, held back with bytes",
         [](Regular& r) {
             // Subtitles are held back after a seek, so these bytes have not gone out to a reader.
             // The segment can be emptied and kept.
             r.data(r.sample.subtitles, 40, "s");
             return r.listed(r.sample.subtitles, 40);
         },
         true},
        {"seek index, finished empty",
         [](Regular& r) {
             AutoPtr<Segment> segment = r.get(r.sample.subtitles, 40);
             // A finished segment takes no more data, so keeping it would leave the playlist with
             // an empty segment at the seek index.
             segment->finish();
             return segment;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Regular regular;
        // These two requests make segment 10 the one in production, so that 40 is far beyond the
        // look-ahead and seeks.
        AutoPtr<Segment> first = regular.get(regular.sample.main, 10);
        AutoPtr<Segment> variant = regular.get(regular.sample.variant, 10);
        AutoPtr<Segment> segment = c.make(regular);
        ASSERT_NE(segment, nullptr);

        AutoPtr<Segment> seeked = regular.get(regular.sample.main, 40);
        // The preparing requests for alternative playlists add no position of their own, even at
        // index 40. There is just the first seek, 10 × 5 = 50 s, and the second, 40 × 5 = 200 s.
        EXPECT_EQ(regular.transcoder->positions(), (std::vector<double>{50, 200}));
        EXPECT_EQ(regular.transcoder->detachCount(), 2);
        EXPECT_EQ(regular.state->getStartSegmentIndex(), 40);
        EXPECT_TRUE(first->isCancelled());
        EXPECT_TRUE(variant->isCancelled());
        EXPECT_EQ(regular.listed(regular.sample.main, 40), seeked);
        const std::string playlist = segment->getPlaylist().str();
        // Compares objects, not indexes: a new segment with the same playlist and index would
        // count as not preserved. For a removed one listed() gives null, which differs from the
        // segment held here.
        EXPECT_EQ(regular.listed(playlist, segment->getIndex()) == segment, c.preserved);
        EXPECT_EQ(segment->isCancelled(), !c.preserved);
        if (c.preserved) {
            EXPECT_FALSE(segment->isPaused());
            // The bytes from before the seek must be gone, as the pipeline delivers index 40 again
            // and they would otherwise stand there twice.
            EXPECT_TRUE(bytesOf(segment).empty());
            // Found again, not made anew.
            EXPECT_EQ(regular.get(playlist, 40), segment);
        }
        EXPECT_EQ(regular.transcoder->positionsUnderLock(), 0);
    }
}

TEST(RegularTranscodingStateTest, AFirstAlternativeRequestPositionsANeverPositionedTranscoder)
{
    Regular regular;
    const SampleTopology& s = regular.sample;
    // Alternative playlists do not normally seek. Here nothing has been positioned yet, so without
    // a seek to 20 × 5 = 100 s the data for this request would not come.
    AutoPtr<Segment> audio = regular.get(s.audio, 20);
    EXPECT_EQ(regular.transcoder->positions(), std::vector<double>{100});
    EXPECT_EQ(regular.state->getStartSegmentIndex(), 20);
    // The main playlist of that index follows without a second seek; other alternatives
    // and other indexes go their usual ways.
    AutoPtr<Segment> main = regular.get(s.main, 20);
    regular.get(s.subtitles, 20);
    EXPECT_EQ(regular.transcoder->positions(), std::vector<double>{100});
    EXPECT_FALSE(audio->isCancelled());
    // Both segments asked for before any data arrived are the ones that get filled, so the waiting
    // readers receive it.
    regular.data(s.audio, 20, "a");
    regular.data(s.main, 20, "m");
    EXPECT_EQ(bytesOf(audio), "<a");
    EXPECT_EQ(bytesOf(main), "<m");
    // 30 is beyond 20 + 5, so from here on the main playlist seeks as usual.
    regular.get(s.main, 30);
    EXPECT_EQ(regular.transcoder->positions(), (std::vector<double>{100, 150}));
}

TEST(RegularTranscodingStateTest, PastSegmentsBeyondTheHistoryAreRemoved)
{
    Regular regular;
    const SampleTopology& s = regular.sample;
    // Stops at 20 segments, because a main playlist's producer waits from there on and these
    // deliveries run on the test's own thread.
    for (int i = 0; i < 20; ++i) {
        regular.data(s.main, i, "m");
        regular.data(s.variant, i, "v");
        regular.transcoder->deliver(Piece{{s.audioMain, s.audio}, static_cast<std::uint64_t>((i * 5.0 + 1) * kSecond), -1, "a"});
        regular.data(s.subtitles, i, "s");
    }
    // This reference outlives the removal below, like that of a client still reading segment 3.
    AutoPtr<Segment> held = regular.listed(s.main, 3);
    regular.get(s.main, 19);
    // Below 19 - 15 both variants go (they share the video source); audio and subtitles stay.
    EXPECT_EQ(regular.indexes(s.main), range(4, 20));
    EXPECT_EQ(regular.indexes(s.variant), range(4, 20));
    EXPECT_EQ(regular.indexes(s.audioMain), range(0, 20));
    EXPECT_EQ(regular.indexes(s.subtitles), range(0, 20));
    // Removal drops the state's reference only.
    EXPECT_FALSE(held->isCancelled());
    EXPECT_EQ(bytesOf(held), "<m");

    // The audio-only main playlist removes its past segments and flags the alternative ones
    // of its muxer, which go with the next removal at or above their index.
    regular.get(s.audioMain, 19);
    EXPECT_EQ(regular.indexes(s.audioMain), range(4, 20));
    // Of the removed indexes 0 to 3, the audio segments 0 to 2 are gone already, while 3 is only
    // flagged and waits for the next removal.
    EXPECT_EQ(regular.indexes(s.audio), range(3, 20));
    EXPECT_TRUE(regular.listed(s.audio, 3)->isFlaggedForRemoval());
    EXPECT_FALSE(regular.listed(s.audio, 4)->isFlaggedForRemoval());
    // 101 s falls in segment 20 and extends both playlists of the audio muxer. The request for 20
    // then sets the limit to 20 - 15 = 5: main segment 4 goes, audio 3 goes with it, and audio 4
    // is the next to be flagged.
    regular.transcoder->deliver(Piece{{s.audioMain, s.audio}, 101 * kSecond, -1, "a"});
    regular.get(s.audioMain, 20);
    EXPECT_EQ(regular.indexes(s.audioMain), range(5, 21));
    EXPECT_EQ(regular.indexes(s.audio), range(4, 21));
    EXPECT_TRUE(regular.listed(s.audio, 4)->isFlaggedForRemoval());
    // A requested segment is never left flagged.
    regular.get(s.audio, 4);
    EXPECT_FALSE(regular.listed(s.audio, 4)->isFlaggedForRemoval());
    EXPECT_EQ(regular.indexes(s.subtitles), range(0, 20));
}

TEST(RegularTranscodingStateTest, RequestsPastTheEndGetAFinishedEmptySegment)
{
    // emptyAndFinished describes the answer; listedAfter tells whether the answer is also kept in
    // the state's list.
    struct Case
    {
        const char* name;
        std::int32_t listedUpTo; // -1: nothing of the playlist listed
        std::int32_t requested;
        bool emptyAndFinished;
        bool listedAfter;
    };
    // With segments up to 120 listed, 121 gets a stand-alone answer that is not listed, while 120
    // is the real segment with its bytes. With nothing listed, the answer for 5 is a listed
    // segment, equally empty and finished.
    for (const Case& c : {Case{"after the last", 120, 121, true, false}, Case{"the last", 120, 120, false, true},
                          Case{"nothing listed", -1, 5, true, true}}) {
        SCOPED_TRACE(c.name);
        Regular regular;
        const SampleTopology& s = regular.sample;
        // Positions the transcoder near the end of the item, at 118 × 5 = 590 s.
        regular.get(s.main, 118);
        // With listedUpTo at -1 the loop does not run, so the end of stream meets a playlist
        // without segments.
        for (std::int32_t i = 118; i <= c.listedUpTo; ++i)
            regular.data(s.audio, i, "s");
        regular.transcoder->deliverEos({s.audio});
        regularSink().take();

        AutoPtr<Segment> segment = regular.get(s.audio, c.requested);
        ASSERT_NE(segment, nullptr);
        EXPECT_EQ(segment->isFinished() && bytesOf(segment).empty(), c.emptyAndFinished);
        EXPECT_EQ(regular.listed(s.audio, c.requested) == segment, c.listedAfter);
        // The message belongs only to a request beyond known segments; the case with nothing
        // listed must give its empty segment without it.
        EXPECT_EQ(logged(regularSink().take(), "Requested segment past EOS, returning empty segment"),
                  c.emptyAndFinished && c.listedUpTo >= 0);
    }
}

TEST(RegularTranscodingStateTest, TheFirstOrdinaryRequestEndsPrepareMode)
{
    // first is the index that the player asks for after the preparation; positions are all seeks
    // expected by the end, the preparing one included.
    struct Case
    {
        const char* name;
        std::int32_t first;
        std::vector<double> positions;
    };
    // Prepared around 30 s; the player then starts elsewhere (a seek) or where it prepared.
    for (const Case& c : {Case{"missing segment", 0, {30, 0}}, Case{"prepared segment", 6, {30}}}) {
        SCOPED_TRACE(c.name);
        Regular regular;
        const SampleTopology& s = regular.sample;
        // Preparing seeks to 6 × 5 = 30 s; the second variant at the same index joins it without
        // another seek.
        regular.get(s.main, 6, "", true);
        regular.get(s.variant, 6, "", true);
        EXPECT_EQ(regular.transcoder->positions(), std::vector<double>{30});

        // The same index is asked for three times: the first request ends prepare mode, and the
        // next two must find its segment again. If the mode did not end, or the segment were lost,
        // cancelled answers or more seeks would show up.
        for (std::int32_t index : {c.first, c.first, c.first}) {
            SCOPED_TRACE(index);
            AutoPtr<Segment> answer = regular.get(s.main, index);
            ASSERT_NE(answer, nullptr);
            EXPECT_FALSE(answer->isCancelled());
            EXPECT_EQ(regular.listed(s.main, index), answer);
        }
        EXPECT_EQ(regular.transcoder->positions(), c.positions);
    }
}

TEST(RegularTranscodingStateTest, AfterASeekPlaylistsOutsideThePacingGroupWaitForIt)
{
    Regular regular;
    const SampleTopology& s = regular.sample;
    // The seek to segment 4 is what starts the holding back; all data below arrives after it.
    regular.get(s.main, 4);
    // Audio paces; main playlists are never held back; the rest is, from the seek on.
    for (std::int32_t i = 4; i < 8; ++i)
        for (const std::string& playlist : {s.main, s.variant, s.audio, s.subtitles})
            regular.data(playlist, i, "x");
    regular.transcoder->deliver(Piece{{s.audioMain}, 21 * kSecond, -1, "x"});
    for (std::int32_t i = 4; i < 8; ++i) {
        EXPECT_FALSE(regular.listed(s.main, i)->isPaused()) << i;
        EXPECT_FALSE(regular.listed(s.variant, i)->isPaused()) << i;
        EXPECT_FALSE(regular.listed(s.audio, i)->isPaused()) << i;
        EXPECT_TRUE(regular.listed(s.subtitles, i)->isPaused()) << i;
    }
    // Nor is the audio-only variant, a main playlist that a player reads on its own.
    EXPECT_FALSE(regular.listed(s.audioMain, 4)->isPaused());

    // releasedBelow is the first index that must still be paused after the act.
    struct Release
    {
        const char* name;
        std::function<void()> act;
        std::int32_t releasedBelow;
    };
    // The acts build on one another in the same state, so their order matters: the released index
    // may rise from 4 to 5 to 6 and must not fall.
    const std::vector<Release> releases = {
        {"request of a variant", [&] { regular.get(s.variant, 5); }, 4},
        {"request of audio 5", [&] { regular.get(s.audio, 5); }, 5},
        {"audio 5 delivered", [&] { regular.state->segmentDelivered(regular.listed(s.audio, 5)); }, 6},
        {"subtitles 7 delivered", [&] { regular.state->segmentDelivered(regular.listed(s.subtitles, 7)); }, 6},
    };
    for (const Release& release : releases) {
        SCOPED_TRACE(release.name);
        release.act();
        for (std::int32_t i = 4; i < 8; ++i)
            EXPECT_EQ(regular.listed(s.subtitles, i)->isPaused(), i >= release.releasedBelow) << i;
    }
    // Data below the released index is not held back; at or above it is.
    regular.data(s.audioMain, 5, "a");
    EXPECT_FALSE(regular.listed(s.audioMain, 5)->isPaused());
    // Index 9 is above the released index 6, so a segment that is created only now starts out
    // paused.
    regular.data(s.subtitles, 9, "y");
    EXPECT_TRUE(regular.listed(s.subtitles, 9)->isPaused());

    // The pacing playlist's end releases everything and ends the holding back.
    regular.transcoder->deliverEos({s.audio});
    for (const AutoPtr<Segment>& segment : regular.state->getSegments())
        EXPECT_FALSE(segment->isPaused()) << segment->getPlaylist().str() << " " << segment->getIndex();
    regular.data(s.subtitles, 10, "z");
    EXPECT_FALSE(regular.listed(s.subtitles, 10)->isPaused());
}

TEST(RegularTranscodingStateTest, AChangeOfUserAgentUnpausesAll)
{
    struct Case
    {
        const char* first;
        const char* second;
        bool unpaused;
    };
    // Only a change from one known agent to another counts. An empty first agent, such as the
    // preparing requests use, is no player that could have been replaced.
    for (const Case& c : {Case{"A", "B", true}, Case{"A", "A", false}, Case{"", "B", false}}) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        Regular regular;
        const SampleTopology& s = regular.sample;
        regular.get(s.main, 0, c.first);
        // The request for segment 0 positions the transcoder and so starts the holding back, which
        // is why subtitles 3 begin paused.
        regular.data(s.subtitles, 3, "s");
        ASSERT_TRUE(regular.listed(s.subtitles, 3)->isPaused());
        // Segment 0 is listed already, so this request seeks nowhere and the agent is the only
        // thing that can change the pause.
        regular.get(s.main, 0, c.second);
        EXPECT_EQ(!regular.listed(s.subtitles, 3)->isPaused(), c.unpaused);
    }
}

TEST(RegularTranscodingStateTest, AfterAnErrorNothingIsServed)
{
    Regular regular;
    const SampleTopology& s = regular.sample;
    AutoPtr<Segment> pending = regular.get(s.main, 2);
    regular.data(s.subtitles, 2, "s");
    regular.transcoder->deliverError("Could not decode stream.");

    EXPECT_TRUE(regular.state->hasError());
    EXPECT_EQ(regular.state->getErrorMessage(), String("Could not decode stream."));
    // A reader may be waiting on this segment, so it is cancelled as well as dropped from the
    // list.
    EXPECT_TRUE(pending->isCancelled());
    EXPECT_FALSE(regular.state->hasSegments());
    // Data that still arrives after the error must not list a segment again.
    regular.data(s.main, 2, "m");
    EXPECT_FALSE(regular.state->hasSegments());
    // After an error of the whole state the answer is null for each playlist, with and without
    // prepare. That differs from a single failed playlist, which gets a segment marked as failed.
    for (const std::string& playlist : {s.main, s.variant, s.audio, s.subtitles})
        for (bool prepare : {false, true})
            EXPECT_EQ(regular.get(playlist, 2, "agent", prepare), nullptr) << playlist;
}

TEST(RegularTranscodingStateTest, APlaylistWhoseBranchFailedFailsAloneAlsoAfterASeek)
{
    Regular regular;
    const SampleTopology& s = regular.sample;
    AutoPtr<Segment> video = regular.get(s.main, 2);
    AutoPtr<Segment> audio = regular.get(s.audio, 2);
    Transcoder::Delegate::PlaylistSet failed;
    failed.insert(s.audio.c_str());
    // The return value tells the caller that the state has dealt with the failure, so the rest of
    // the pipeline can go on.
    EXPECT_TRUE(regular.state->branchFailed(failed, "Couldn't create element 'audioresample'."));

    EXPECT_TRUE(audio->hasFailed());
    EXPECT_FALSE(video->isCancelled());
    EXPECT_FALSE(regular.state->hasError());
    // Late data for the failed playlist has to be harmless, and the main playlist must go on
    // taking its own.
    regular.data(s.audio, 2, "a");
    regular.data(s.main, 2, "m");
    EXPECT_GT(video->waitUntilFinished(false).getSize(), 0u);
    // Index 2 is already listed, whereas 30 is beyond the look-ahead and makes the main playlist
    // seek. The failure must be remembered apart from the segments, as a segment for audio 30 did
    // not exist when the branch failed.
    for (const std::int32_t index : {2, 30}) {
        SCOPED_TRACE(index);
        EXPECT_TRUE(regular.get(s.audio, index)->hasFailed());
        EXPECT_FALSE(regular.get(s.main, index)->hasFailed());
    }
}

TEST(RegularTranscodingStateTest, OnlyMainPlaylistsForwardTheirTime)
{
    // raised is the muxer time expected after a forward time of 42; 0 means that the call was not
    // passed on.
    struct Case
    {
        std::vector<std::string> playlists;
        std::uint64_t raised;
    };
    SampleTopology names;
    // One main playlist in the set is enough: audio together with audioMain forwards the time,
    // audio together with subtitles does not.
    for (const Case& c : {Case{{names.audio, names.subtitles}, 0}, Case{{names.audioMain, names.audio}, 42},
                          Case{{names.variant}, 42}, Case{{"unknown"}, 0}}) {
        Regular regular;
        regular.transcoder->deliverForwardTime(c.playlists, 42);
        EXPECT_EQ(regular.transcoder->muxerTime(), c.raised) << c.playlists.front();
    }
}

// A producer blocked at 20 segments leaves its wait for each event that makes room or ends
// the state, and the call that makes the event returns: none of them waits for ever.
TEST(RegularTranscodingStateTest, ABlockedProducerIsLetGo)
{
    // stillServing separates the events that only make room from those that end the state.
    struct Case
    {
        const char* name;
        std::function<void(Regular&)> event;
        bool stillServing;
    };
    // Asking for 16 removes segment 0, as 16 - 15 = 1, and asking for 30 seeks and clears the old
    // segments. The last two end the state, so the wait must also watch for that and not only for
    // free room.
    const std::vector<Case> cases = {
        {"removal of past segments", [](Regular& r) { r.get(r.sample.main, 16); }, true},
        {"seek", [](Regular& r) { r.get(r.sample.main, 30); }, true},
        {"shut-down", [](Regular& r) { r.state->shutDown(); }, false},
        {"transcoder error", [](Regular& r) { r.transcoder->deliverError("Internal data stream error."); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Regular regular;
        std::vector<Piece> timeline;
        // 40 pieces are twice the limit, so the producer still has data left when it is let go.
        for (int i = 0; i < 40; ++i)
            timeline.push_back(Piece{{regular.sample.main}, static_cast<std::uint64_t>(i) * 5 * kSecond, -1, "m"});
        regular.transcoder->setTimeline(timeline, false);
        regular.get(regular.sample.main, 0);
        ASSERT_TRUE(waitFor([&] { return regular.transcoder->runPieces() == 20 && regular.transcoder->insideDelegate(); }));

        // The event comes from another thread, as requests and the GLib loop do.
        std::future<void> done = std::async(std::launch::async, [&] { c.event(regular); });
        // The wait is bounded, so an event call that does not return shows up as a failed
        // assertion.
        ASSERT_EQ(done.wait_for(std::chrono::milliseconds(Ombrik::TestSupport::kEventWaitMilliseconds)),
                  std::future_status::ready);
        // A count above 20 proves that the producer got out of the blocked call and went on to
        // further pieces.
        ASSERT_TRUE(waitFor([&] { return regular.transcoder->runPieces() > 20; }));
        if (c.stillServing) {
            EXPECT_TRUE(regular.state->hasSegments());
        } else {
            // Nothing is taken any more, so the producer never blocks again.
            ASSERT_TRUE(waitFor([&] { return regular.transcoder->runPieces() == 40; }));
            EXPECT_FALSE(regular.state->hasSegments());
        }
        // In the serving cases the producer may have filled the list again and be blocked a second
        // time. After a shut-down or an error this is a repeated ending, which the state has to
        // accept.
        regular.state->shutDown();
    }
}

// A whole run: the scripted timeline replays on its producer thread while reader threads
// follow the segments of every playlist.
TEST(RegularTranscodingStateTest, ReadersFollowAReplayedTimeline)
{
    Regular regular;
    const SampleTopology& s = regular.sample;
    std::vector<Piece> timeline;
    std::map<std::pair<std::string, int>, std::string> expected;
    // Thirty pieces, one a second, make six segments of five pieces each, with indexes 0 to 5.
    for (int i = 0; i < 30; ++i) {
        const std::uint64_t time = static_cast<std::uint64_t>(i) * kSecond;
        const int index = i / 5;
        const std::string bytes = "p" + std::to_string(i);
        for (const std::string& playlist : {s.main, s.variant, s.audioMain, s.audio}) {
            // Builds what a reader must see: "<" once, then the pieces in order. Segment 1 becomes
            // "<p5p6p7p8p9".
            std::string& whole = expected[{playlist, index}];
            whole += (whole.empty() ? "<" : "") + bytes;
        }
        timeline.push_back(Piece{{s.main, s.variant}, time, -1, bytes});
        // The audio comes 1000 units after the video, far too little to move it into another
        // segment.
        timeline.push_back(Piece{{s.audioMain, s.audio}, time + 1000, -1, bytes});
        if (i % 5 == 2) {
            // Subtitles carry no time but their own index, one cue for each segment, so each cue
            // finishes its segment by itself.
            timeline.push_back(Piece{{s.subtitles}, Piece::kNoTime, index, "cue" + std::to_string(index)});
            expected[{s.subtitles, index}] = "<cue" + std::to_string(index);
        }
    }
    regular.transcoder->setTimeline(timeline, true);

    // One reader per playlist fetches its segments in order, as a client does.
    std::vector<std::future<void>> readers;
    for (const std::string& playlist : {s.main, s.variant, s.audioMain, s.audio, s.subtitles}) {
        // The playlist is captured by value because the thread outlives this pass of the loop. The
        // fixture and the expected bytes can be references, as all readers are joined before they
        // go out of scope.
        readers.push_back(std::async(std::launch::async, [&regular, &expected, playlist] {
            for (int index = 0; index < 6; ++index) {
                AutoPtr<Segment> segment = regular.get(playlist, index);
                ASSERT_NE(segment, nullptr);
                // Starts at -1, a value that differs from the expected 1, so a status that was
                // never written fails the check.
                int status = -1;
                // Uses at(), which only reads the map; operator[] could insert a missing key while
                // other readers look things up.
                EXPECT_EQ(TranscodingTests::readAll(segment, 30, &status), expected.at({playlist, index}))
                    << playlist << " " << index;
                EXPECT_EQ(status, 1);
                // Reporting the delivery is part of the flow: each delivered audio segment raises
                // the released index, and without that the subtitles held back since the first
                // seek would keep their reader waiting.
                regular.state->segmentDelivered(segment);
            }
        }));
        // The main playlist's reader goes first and the others start once its seek is recorded, so
        // they join a positioned transcoder and do not compete to position it.
        if (readers.size() == 1) {
            ASSERT_TRUE(waitFor([&] { return !regular.transcoder->positions().empty(); }));
        }
    }
    // Joins the readers before the final checks; get() also rethrows an exception that ended a
    // reader.
    for (auto& reader : readers)
        reader.get();
    // The highest index asked for is 5, still within the look-ahead of the start at 0, so one seek
    // must serve the whole run, however the threads interleave.
    EXPECT_EQ(regular.transcoder->positions(), std::vector<double>{0});
    EXPECT_EQ(regular.transcoder->positionsUnderLock(), 0);
}
