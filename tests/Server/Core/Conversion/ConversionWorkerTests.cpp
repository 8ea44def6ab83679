/*
 * Runs the conversion worker on real movies and checks the files, the reported state and the
 * history rows it leaves. Each test makes its sources with ffmpeg in the fixture's "Movies"
 * folder, places orders with a ConversionServiceImpl of its own, and polls getState() or
 * isConverting() until the worker, which runs beside the test, has got far enough. Pausing,
 * stopping and shutting down are then tried in the middle of a conversion, so those sources are
 * long enough to be still converting at that point. The service is a local of the test body and is
 * shut down there, before the fixture takes away the loop and the folders.
 */
#include "ConversionTestSupport.h"

#include "Server/Core/Conversion/ConversionHistory.h"
#include "Server/Core/Conversion/ConversionItem.h"
#include "Server/Core/Conversion/ConversionRequest.h"
#include "Server/Core/Conversion/ConversionService.h"
#include "Server/Core/Conversion/ConversionServiceImpl.h"
#include "Server/Core/Conversion/ConversionState.h"
#include "Server/Core/MediaInfo/MediaInfoService.h"
#include "Server/Core/Model/MediaInfoKeys.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <Poco/Event.h>
#include <Poco/File.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <utility>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

namespace {

using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::List;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Model::ConversionHistory;
using Ombrik::Talveen::Model::ConversionService;
using Ombrik::Talveen::Model::ConversionServiceImpl;
using Ombrik::Talveen::Model::ItemId;
using Ombrik::Talveen::Model::MediaInfo;
using Request = ConversionService::ConversionRequest;
namespace Testing = Ombrik::Talveen::Testing;

// The worker converting real files: GStreamer with our elements, the bus watches on a GLib
// loop, media information from the media-information service of the test's home.
class ConversionWorkerTest : public ::testing::Test
{
protected:
    // A failed assertion or a skip here keeps the test body from running, but TearDown() still
    // runs; its resets do nothing on pointers that were never set.
    void SetUp() override
    {
        ASSERT_FALSE(Ombrik::TestSupport::processHome().empty());
        if (!Testing::haveFfmpeg())
            GTEST_SKIP() << "ffmpeg is not installed";
        Testing::startConversionRuntime();
        loop = std::make_unique<Testing::MainLoopThread>();
        shares = std::make_unique<Testing::ConversionShares>();
        base = shares->base;
    }
    void TearDown() override
    {
        // The loop thread is joined before the folders are removed, so no bus watch is dispatched
        // while they disappear.
        loop.reset();
        shares.reset();
    }
    void make(const std::string& name, int seconds) { ASSERT_TRUE(Testing::makeMovie(base + "/movies/" + name, seconds)); }
    static Request order(const std::string& name, bool keep) { return Testing::conversionOrder(name, keep); }
    // Both parts come from one snapshot, so an order moving from the queue to the front between
    // two calls can't be missed. Idle says nothing of success: stopped and failed orders end here
    // as well, which is why the tests check the files afterwards.
    static bool idle(ConversionServiceImpl& service)
    {
        const ConversionService::ConversionState state = service.getState();
        return state.currentItem.isEmpty() && state.queue.isEmpty();
    }

    std::unique_ptr<Testing::MainLoopThread> loop;
    std::unique_ptr<Testing::ConversionShares> shares;
    std::string base;
};

// Covers the plain path: two orders placed back to back, both finished, both files present, and
// the history able to lead from a finished file back to its source.
TEST_F(ConversionWorkerTest, QueuedOrdersAreConvertedInTurnAndRecordedInTheHistory)
{
    make("one.mp4", 2);
    make("two.mp4", 2);
    ConversionServiceImpl service;
    const ConversionService::InitConversionResult one = service.initConversion(order("one.mp4", true));
    const ConversionService::InitConversionResult two = service.initConversion(order("two.mp4", true));
    ASSERT_TRUE(one.errorMessage.isEmpty()) << one.errorMessage.str();
    ASSERT_TRUE(two.errorMessage.isEmpty()) << two.errorMessage.str();
    std::int64_t estimated = 0;
    {
        // The second order may still be queued or may already be the current one, depending on how
        // fast the first went, so the estimate is looked for in both places. If it is found in
        // neither, it stays 0 and the comparison with the real size fails.
        const ConversionService::ConversionState state = service.getState();
        for (const ConversionService::ConversionItem& item : state.queue)
            if (item.targetItemId == two.targetItemId)
                estimated = item.estimatedTargetFileSize;
        if (state.currentItem.targetItemId == two.targetItemId)
            estimated = state.currentItem.estimatedTargetFileSize;
    }
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return idle(service); }, 60000));
    // Both streams copied: the estimate from their bitrates is close to the file.
    const double actual = static_cast<double>(Poco::File(base + "/converted/" + two.targetFileName.str()).getSize());
    // The tolerance is a tenth of the real size: a file of 1,000,000 bytes accepts estimates from
    // 900,000 to 1,100,000.
    EXPECT_NEAR(actual, static_cast<double>(estimated), actual * 0.1) << "estimated " << estimated;
    for (const char* name : {"one.mp4", "two.mp4"})
        EXPECT_TRUE(Poco::File(base + "/converted/" + std::string(name)).exists()) << name;

    const List<ConversionHistory::Item> rows(ConversionHistory::instance().loadItems("hash-one.mp4"));
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(one.targetItemId, rows->front().targetItemId);
    // A row with a hash belongs to a finished conversion; one stopped early keeps its row with an
    // empty hash.
    EXPECT_FALSE(rows->front().targetItemResourceHash.isEmpty()) << "the finished file's hash";
    Ombrik::Foundation::Set<ItemId> targets;
    targets.insert(two.targetItemId);
    const Ombrik::Foundation::Map<ItemId, ConversionService::OriginalItemInfo> origins(
        ConversionHistory::instance().loadOriginalItemInfo(targets));
    // With no entry for the target, get() returns the empty default, so the test fails on the
    // comparison.
    EXPECT_EQ(order("two.mp4", true).itemId, origins.get(two.targetItemId, {}).itemId);

    // The same order again is answered with the finished file.
    EXPECT_EQ(one.targetItemId, service.initConversion(order("one.mp4", true)).targetItemId);
    // Shut down inside the body, while the loop and the folders still exist.
    EXPECT_TRUE(service.shutdown());
}

TEST_F(ConversionWorkerTest, AConversionStoppedWithoutKeepLosesItsFileAndTheQueueGoesOn)
{
    // Twenty seconds of video that is encoded, not copied, leave time to pause, resume and stop
    // before the end.
    make("long.mp4", 20);
    make("after.mp4", 2);
    ConversionServiceImpl service;
    const ConversionService::InitConversionResult running = service.initConversion(order("long.mp4", false));
    ASSERT_TRUE(running.errorMessage.isEmpty()) << running.errorMessage.str();
    // Waiting for the first bytes makes sure the pause below meets a conversion that is already
    // writing.
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return service.getState().bytesWritten > 0; }, 60000));
    EXPECT_TRUE(service.isConverting(running.targetItemId));

    // Paused, the file stops growing; resumed, it grows again.
    service.pauseConversion();
    ConversionService::ConversionState state = service.getState();
    EXPECT_TRUE(state.paused);
    // Data already under way may still reach the file just after the pause. The baseline is
    // therefore taken after half a second, and the next half second has to add nothing to it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uint64_t held = service.getState().bytesWritten;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(held, service.getState().bytesWritten);
    service.resumeConversion();
    EXPECT_FALSE(service.getState().paused);
    // Growth is measured against the size held during the pause, so bytes written before it don't
    // count.
    EXPECT_TRUE(Ombrik::TestSupport::waitFor([&] { return service.getState().bytesWritten > held; }, 60000));

    service.stopConversion(running.targetItemId, false);
    // The order stops being the current one as soon as stopConversion() returns, so this is
    // checked without waiting. The file is removed later, hence the wait below.
    EXPECT_FALSE(service.isConverting(running.targetItemId));
    EXPECT_TRUE(Ombrik::TestSupport::waitFor(
        [&] { return !Poco::File(base + "/converted/" + running.targetFileName.str()).exists(); }, 30000));

    // An order placed after the stop shows that the worker still takes new work.
    const ConversionService::InitConversionResult after = service.initConversion(order("after.mp4", true));
    ASSERT_TRUE(after.errorMessage.isEmpty()) << after.errorMessage.str();
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return idle(service); }, 60000));
    EXPECT_TRUE(Poco::File(base + "/converted/after.mp4").exists());
    EXPECT_TRUE(service.shutdown());
}

// Once shutdown returns no conversion runs on: neither one stopped just before nor the one
// the worker went on to, whose pipelines would otherwise outlive the service.
TEST_F(ConversionWorkerTest, AfterShutdownNoConversionWritesOn)
{
    // Both sources are long, so neither conversion is likely to end by itself before the shutdown.
    make("first.mp4", 20);
    make("second.mp4", 20);
    ConversionServiceImpl service;
    const ConversionService::InitConversionResult first = service.initConversion(order("first.mp4", false));
    const ConversionService::InitConversionResult second = service.initConversion(order("second.mp4", false));
    ASSERT_TRUE(first.errorMessage.isEmpty() && second.errorMessage.isEmpty());
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return service.getState().bytesWritten > 0; }, 60000));
    // Stopping the first order makes the worker go on to the second, which leaves one conversion
    // just ended and one running when shutdown() is called.
    service.stopConversion(first.targetItemId, false);
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return service.isConverting(second.targetItemId); }, 60000));
    // Being current doesn't yet mean writing; the second conversion has to have bytes out, or a
    // file that stays the same size would prove little.
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return service.getState().bytesWritten > 0; }, 60000));
    EXPECT_TRUE(service.shutdown());

    const std::string file = base + "/converted/" + second.targetFileName.str();
    // A missing file counts as 0 bytes. The test thus accepts a file that shutdown removed as well
    // as one left at its size, and fails on one that grows or appears later.
    const auto size = [&] { return Poco::File(file).exists() ? Poco::File(file).getSize() : 0; };
    const auto ended = size();
    // Gives a pipeline that outlived the service time to write more.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(ended, size()) << "the file grew after shutdown";
    EXPECT_FALSE(Poco::File(base + "/converted/" + first.targetFileName.str()).exists());
}

// The start of a conversion is held up inside its media-information fetch, the service is
// questioned meanwhile from another thread, and then the fetch is made to fail. The order must
// vanish without a file, and the one placed during the wait must still be converted.
TEST_F(ConversionWorkerTest, AnOrderWhoseStartFailsIsDroppedWithoutHoldingTheLockAndTheQueueGoesOn)
{
    make("broken.mp4", 1);
    make("after.mp4", 1);
    ConversionServiceImpl service;
    // The start of broken.mp4 fetches its media information (its only fetch with the worker)
    // slowly and then fails.
    std::atomic<int> brokenFetches{0};
    Poco::Event fetching, release;
    service.setMediaInfoSource([&](const String& path, bool analyse) -> AutoPtr<MediaInfo> {
        // Only analysing fetches of the broken movie are counted, since the increment comes last
        // in the condition. The first, made while the order is placed, gives 1 and goes through to
        // the real service; the second, made by the worker's start, gives 2 and blocks. Other
        // movies are never held up.
        if (path.str().find("broken") != std::string::npos && analyse && ++brokenFetches == 2)
        {
            fetching.set();
            release.wait();
            throw Poco::IOException("the analysis broke down");
        }
        return analyse ? Ombrik::Talveen::Model::MediaInfoService::instance().getMediaInfo(
                             Ombrik::Foundation::FileInfoProvider::instance().getFileInfo(path, 3), true, false)
                       : Ombrik::Talveen::Model::MediaInfoService::instance().getMediaInfo(path, false);
    });
    const ConversionService::InitConversionResult broken = service.initConversion(order("broken.mp4", true));
    ASSERT_TRUE(broken.errorMessage.isEmpty()) << broken.errorMessage.str();
    // From here on the worker is known to be inside the fetch, so the questions below are asked
    // during the start and not before it.
    ASSERT_TRUE(fetching.tryWait(30000));
    // While the start waits for its media information the service answers: its lock is free.
    auto answers = std::async(std::launch::async, [&] {
        const bool converting = service.isConverting(broken.targetItemId);
        return std::make_pair(converting, service.initConversion(order("after.mp4", true)));
    });
    const bool answered = answers.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // An EXPECT, not an ASSERT: the body must go on to release.set(). Leaving here would destroy
    // the future, which waits for its thread, while the worker still waits for the event.
    EXPECT_TRUE(answered) << "the service waits for the start's media information";
    // Set before answers.get(), because a call blocked on the service's lock could return only
    // once the start has ended.
    release.set();
    const auto [converting, after] = answers.get();
    // The order counts as converting while its start is still under way.
    EXPECT_TRUE(converting);
    ASSERT_TRUE(after.errorMessage.isEmpty()) << after.errorMessage.str();

    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return idle(service); }, 60000));
    EXPECT_FALSE(Poco::File(base + "/converted/" + broken.targetFileName.str()).exists());
    EXPECT_TRUE(Poco::File(base + "/converted/" + after.targetFileName.str()).exists());
    EXPECT_TRUE(service.shutdown());
}

// A stop with keep ends the conversion early but leaves a playable file. The test checks that this
// file is shorter than the source and isn't handed out later as if it were the whole movie.
TEST_F(ConversionWorkerTest, AConversionStoppedWithKeepCompletesAShorterFileThatIsNeverReused)
{
    make("long.mp4", 20);
    ConversionServiceImpl service;
    const ConversionService::InitConversionResult running = service.initConversion(order("long.mp4", false));
    ASSERT_TRUE(running.errorMessage.isEmpty()) << running.errorMessage.str();
    // Five per cent of 20 seconds is about one second of converted video, which leaves room above
    // the lower limit of 0.5 seconds checked below.
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return service.getState().progress > 0.05f; }, 60000));
    service.stopConversion(running.targetItemId, true);
    // It stays current until its muxer has completed the file.
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return idle(service); }, 60000));
    // The kept file must not be reported as a finished conversion.
    EXPECT_TRUE(service.getState().finished.isEmpty());

    const std::string file = base + "/converted/" + running.targetFileName.str();
    const std::string duration = Ombrik::TestSupport::commandOutput(
        "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file + "'");
    ASSERT_FALSE(duration.empty()) << "ffprobe reads the kept file";
    // std::stod() stops at the line break that ffprobe prints after the number. The upper limit of
    // 19 lies below the full 20 seconds, so a conversion that ran to its end would fail here.
    EXPECT_GT(std::stod(duration), 0.5);
    EXPECT_LT(std::stod(duration), 19.0);

    // Not finished: the history keeps the started row without a hash, and the same order
    // converts again under the next name.
    const List<ConversionHistory::Item> rows(ConversionHistory::instance().loadItems("hash-long.mp4"));
    ASSERT_EQ(1u, rows.size());
    EXPECT_TRUE(rows->front().targetItemResourceHash.isEmpty());
    const ConversionService::InitConversionResult again = service.initConversion(order("long.mp4", false));
    EXPECT_NE(running.targetItemId, again.targetItemId);
    // The second conversion was needed only for its target, so it is dropped before the shutdown.
    service.stopConversion(again.targetItemId, false);
    EXPECT_TRUE(service.shutdown());
}

// The time left is the time taken so far over the progress made: a pause must not count as
// time taken, neither while paused nor after the resume.
TEST_F(ConversionWorkerTest, TheSecondsRemainingLeaveOutTheTimeSpentPaused)
{
    make("long.mp4", 30);
    ConversionServiceImpl service;
    const ConversionService::InitConversionResult running = service.initConversion(order("long.mp4", false));
    ASSERT_TRUE(running.errorMessage.isEmpty()) << running.errorMessage.str();
    // The time taken that a state implies, as its lowest and highest value: the seconds
    // remaining are rounded down to whole seconds.
    struct Taken
    {
        double low;
        double high;
    };
    const auto taken = [](const ConversionService::ConversionState& state) {
        // With progress p, the time left is taken * (1 - p) / p, so the time taken is the time
        // left * p / (1 - p). At p = 0.2 and 8 seconds remaining the ratio is 0.25; the unrounded
        // time left lies between 8 and 9, so the time taken lies between 2 and 2.25.
        const double ratio = state.progress / (1.0 - state.progress);
        return Taken{state.secondsRemaining * ratio, (state.secondsRemaining + 1) * ratio};
    };
    // Some progress is needed first: at 0 the ratio is 0 and each state would imply that no time
    // was taken.
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return service.getState().progress >= 0.02f; }, 60000));
    service.pauseConversion();
    const ConversionService::ConversionState atPause = service.getState();
    ASSERT_TRUE(atPause.paused);
    // Below one half the ratio is under 1, so rounding blurs the time taken by less than a second.
    // It also leaves enough of the movie for the conversion to be still running after the resume.
    ASSERT_LT(atPause.progress, 0.5f) << "the conversion ran too far before the pause";
    const Taken before = taken(atPause);

    constexpr double kPausedSeconds = 3.0;
    std::this_thread::sleep_for(std::chrono::duration<double>(kPausedSeconds));
    const Taken whilePaused = taken(service.getState());
    // The lowest value now less the highest value before is the least growth that the two states
    // prove. A pause that counted would add about 3 seconds, twice the 1.5 allowed. At 2 per cent
    // progress the rounding blurs each value by only about 0.02 seconds.
    EXPECT_LT(whilePaused.low - before.high, kPausedSeconds / 2) << "the pause counts while paused";

    service.resumeConversion();
    // Read straight after the resume, so that hardly any new converting time is mixed into the
    // comparison.
    const ConversionService::ConversionState resumed = service.getState();
    ASSERT_FALSE(resumed.paused);
    // Guards the checks below against progress that fell back to about 0, where the time taken
    // would come out near 0 whatever the clock did.
    ASSERT_GE(resumed.progress, 0.01f);
    const Taken after = taken(resumed);
    EXPECT_LT(after.low - before.high, kPausedSeconds / 2) << "the pause counts after the resume";
    // The opposite mistake: a clock started afresh at the resume would imply almost no time taken.
    // Half a second is allowed for imprecision.
    EXPECT_GT(after.high, before.low - 0.5) << "time taken before the pause is lost";

    service.stopConversion(running.targetItemId, false);
    EXPECT_TRUE(service.shutdown());
}

// An order that allows soft subtitles: the Matroska source's SRT track becomes a mov_text track
// of the MP4, listed first, with the cues at their times and their text without markup or the
// terminating NUL, as ffmpeg reads them back.
TEST_F(ConversionWorkerTest, SoftSubtitlesBecomeAMovTextTrackListedFirst)
{
    // The stream is a temporary, closed at the end of this statement, so ffmpeg finds the complete
    // file. The markup in the first cue is there to be stripped.
    std::ofstream(base + "/movies/cues.srt") << "1\n00:00:01,500 --> 00:00:02,500\nFirst <i>cue</i>\n\n"
                                                "2\n00:00:03,000 --> 00:00:03,800\nSecond cue\n";
    // The three maps take video, sound and cues from the three inputs in turn. Both cues end by
    // 3.8 seconds, inside the 5 seconds kept.
    const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                                "sine=sample_rate=48000 -i '" + base + "/movies/cues.srt' -t 5 -map 0 -map 1 -map 2 -ac 2 "
                                "-g 25 -c:v libx264 -preset ultrafast -c:a aac -c:s srt '" + base + "/movies/film.mkv'";
    ASSERT_EQ(0, std::system(command.c_str())) << command;
    const AutoPtr<MediaInfo> info = Ombrik::Talveen::Model::MediaInfoService::instance().getMediaInfo(
        Ombrik::Foundation::FileInfoProvider::instance().getFileInfo(String(base + "/movies/film.mkv"), 3), true, false);
    ASSERT_TRUE(info);
    // Without a subtitle stream in the source, the rest would test nothing.
    ASSERT_FALSE(info->getStreams(MediaInfo::eSubtitleStream).isEmpty());
    ConversionServiceImpl service;
    // Copied and encoded video alike.
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept" : "encoded");
        Request request = order("film.mkv", keep);
        // The stream names come from the media information, replacing the fixed ones that
        // conversionOrder() fills in.
        request.videoStreamName = info->getVideoStream()->getName();
        request.audioStreamName = info->getStreams(MediaInfo::eAudioStream)[0]->getName();
        // A client names the subtitles by a reference that the media information lists.
        for (const auto& stream : info->getStreams(MediaInfo::eSubtitleReferenceStream))
            if (request.subtitleReference.deserialize(
                    stream->getProperty(Ombrik::Talveen::Model::MediaInfoKeys::SubtitleReference, {}).stringValue()) &&
                request.subtitleReference.getType() == Ombrik::Talveen::Subtitles::SubtitleReference::EmbeddedStream)
                break;
        ASSERT_EQ(request.subtitleReference.getStreamName(), info->getStreams(MediaInfo::eSubtitleStream)[0]->getName());
        request.allowSoftSubtitles = true;

        const ConversionService::InitConversionResult result = service.initConversion(request);
        ASSERT_TRUE(result.errorMessage.isEmpty()) << result.errorMessage.str();
        ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return idle(service); }, 60000));
        const std::string file = base + "/converted/" + result.targetFileName.str();
        ASSERT_TRUE(Poco::File(file).exists()) << file;
        // Selecting stream 0 checks the position as well as the codec: a subtitle track listed
        // after video or audio would print another line.
        EXPECT_EQ("mov_text,subtitle\n", Ombrik::TestSupport::commandOutput("ffprobe -v error -select_streams 0 -show_entries "
                                                                           "stream=codec_name,codec_type -of csv=p=0 '" + file + "'"));
        // The first cue at the time the source gives it, and the text without markup or NUL.
        const auto cueTimes = [](const std::string& path) {
            return Ombrik::TestSupport::commandOutput("ffprobe -v error -select_streams s -show_entries packet=pts_time,size "
                                                      "-of csv=p=0 '" + path + "'");
        };
        const std::string source = cueTimes(base + "/movies/film.mkv");
        const std::string written = cueTimes(file);
        ASSERT_FALSE(source.empty());
        // Only the part before the first comma is compared: from a line such as "1.500000,16" that
        // is "1.500000". The sizes may differ, as the markup is gone from the written cue.
        EXPECT_EQ(written.substr(0, written.find(',')), source.substr(0, source.find(','))) << source << written;
        std::string cues = Ombrik::TestSupport::commandOutput("ffmpeg -v error -i '" + file + "' -map 0:s -f srt -");
        // Checked on the raw output, before the text is changed below.
        EXPECT_EQ(std::string::npos, cues.find('\0'));
        // ffmpeg shows the track's default style as a font tag.
        cues = std::regex_replace(cues, std::regex("</?font[^>]*>"), "");
        // The line after each number holds the cue's times and may be anything, as the start was
        // compared above. The numbers, the texts and the blank lines have to match exactly, so a
        // leftover tag around "cue" fails.
        EXPECT_TRUE(std::regex_search(cues, std::regex("^1\n[^\n]+\nFirst cue\n\n2\n[^\n]+\nSecond cue\n\n$"))) << cues;
    }
    EXPECT_TRUE(service.shutdown());
}

} // namespace
