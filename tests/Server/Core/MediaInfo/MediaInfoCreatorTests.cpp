/*
 * Drives the media info creator and the service above it with fake analyzers, so that a test
 * decides when an analysis pass ends and with what. A test gates a path, asks for it on a thread
 * of its own, waits until the pass has started and then finishes or cancels it. Asking threads put
 * their answers into Outcome objects under one mutex, while the fake analyzers record passes under
 * another. The service tests reuse this fixture but call the service on the test thread, so there
 * a gated pass must run into a short limit or be ended by a helper thread. Files on disk hold
 * plain text, because only their names, kinds and contents matter.
 */
#include "MediaInfoTestSupport.h"

#include "Server/Core/MediaInfo/MediaInfoCreator.h"
#include "Server/Core/MediaInfo/MediaInfoService.h"
#include "Server/Core/MediaInfo/MediaInfoStore.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Subtitles/SubtitleFileFinder.h"

#include <gst/gst.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

using namespace MediaInfoTests;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::Future;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Model::MediaInfo;
using Ombrik::Talveen::Model::MediaInfoCreator;
using Ombrik::Talveen::Model::MediaInfoService;
using Ombrik::Talveen::Model::MediaInfoStore;
using Ombrik::Talveen::Model::Value;
using Ombrik::Talveen::Transcoding::BufferImage;
using Ombrik::Talveen::Transcoding::MediaAnalyzer;

namespace {

using namespace std::chrono_literals;

// Analyzers whose passes the test ends: every pass of a gated path waits until the test
// completes it; other paths answer at once with a 10 s record and a 64 × 36 frame.
class FakeAnalyzers
{
public:
    // One call of analyze() with its arguments. The future is a copy that shares its state with
    // the one the creator holds, so completing it here ends the creator's pass.
    struct Pass
    {
        std::string path;
        double offset;
        int bitrateMode;
        Future<MediaAnalyzer::Result> future;
    };

    // The returned function keeps a pointer to this object, so the object must outlive every
    // creator that was given it.
    MediaInfoCreator::AnalyzerFactory factory()
    {
        return [this](const String& path) {
            std::lock_guard<std::mutex> lock(mutex);
            ++created[path.str()];
            return AutoPtr<MediaAnalyzer>(new Analyzer(*this, path.str()));
        };
    }

    // Must come before the path is asked for, since analyze() looks the path up when a pass
    // starts. A gate is never lifted: a second pass of the same path waits as well.
    void gate(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(mutex);
        gated.insert(path);
    }

    // Waits (generously) for the number of passes started in all.
    bool waitForPasses(size_t count)
    {
        // The count covers the whole test, finished passes included, because entries are never
        // removed. More passes than asked for also satisfy it, so exact numbers need a check of
        // their own.
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return passes.size() >= count; });
    }

    std::vector<std::string> startedPaths()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> paths;
        for (const Pass& pass : passes)
            paths.push_back(pass.path);
        return paths;
    }

    // Ends the first open pass of the path with a record of that duration, or with a failure.
    void finish(const std::string& path, double duration, bool fail = false)
    {
        // Never waits for a pass to appear: a test calls waitForPasses() first, or this ends in
        // the failure below.
        std::lock_guard<std::mutex> lock(mutex);
        for (Pass& pass : passes)
        {
            // Skipping the passes already done lets a second call for the same path end its
            // thumbnail pass.
            if (pass.path == path && !pass.future.isDone())
            {
                if (fail)
                    pass.future.setError("broken file");
                else
                    pass.future.setResult(result(duration));
                pass.future.complete();
                return;
            }
        }
        ADD_FAILURE() << "no open pass of " << path;
    }

    // Asking for a path that never had an analyzer gives 0, since the map adds a zero entry for
    // it.
    int createdFor(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return created[path];
    }

    static MediaAnalyzer::Result result(double duration, int width = 64)
    {
        MediaAnalyzer::Result result;
        result.mediaInfo = AutoPtr<MediaInfo>(new MediaInfo);
        result.mediaInfo->setProperty("Duration", Value(duration));
        result.mediaInfo->addStream(AutoPtr<MediaInfo::Stream>(new MediaInfo::Stream(MediaInfo::eVideoStream, "video0")));
        result.image = BufferImage(3, width, 36);
        return result;
    }

    // Grows only, so an index means the same pass for the whole test. A reference does not last as
    // long, because push_back() may move the elements. Tests read it directly once waitForPasses()
    // has seen the entry they want.
    std::vector<Pass> passes;

private:
    class Analyzer : public MediaAnalyzer
    {
    public:
        Analyzer(FakeAnalyzers& owner, const std::string& path) : owner(owner), path(path) {}
        // The lock is held from the gate check to the recording, so a pass is either seen as gated
        // or already done when it appears in the list. The offset does not influence the answer;
        // it is kept for the test to compare.
        Future<Result> analyze(double offset, int bitrateMode) override
        {
            Future<Result> future;
            std::lock_guard<std::mutex> lock(owner.mutex);
            if (!owner.gated.count(path))
            {
                future.setResult(FakeAnalyzers::result(10.0));
                future.complete();
            }
            owner.passes.push_back(Pass{path, offset, bitrateMode, future});
            owner.changed.notify_all();
            return future;
        }
        // Neither this nor cancel() ends a pass. A gated one stays open, so when a caller returns
        // after a cancel or a time limit, the creator itself must have let it go.
        void finishAudioBufferCounting() override {}
        void cancel() override {}
        void setLoggingGroup(const Ombrik::Talveen::Logging::LoggingContext&) override {}

    private:
        FakeAnalyzers& owner;
        std::string path;
    };

    // Guards passes, gated and created, which are touched by the test thread and by the threads
    // that run analyses.
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> gated;
    std::map<std::string, int> created;
};

// Written in one go under outcomeMutex. The other fields have meaning only once done is set, so
// tests call waitDone() before they read them.
struct Outcome
{
    AutoPtr<MediaInfo> result;
    bool cancelled = false;
    bool timedOut = false;
    bool done = false;
};

class MediaInfoCreatorTest : public DataFolderTest
{
protected:
    static void SetUpTestSuite()
    {
        // A static function of this name hides the one of the base class, so that one has to be
        // called by hand.
        DataFolderTest::SetUpTestSuite();
        // The snapshot is scaled and encoded through GStreamer.
        gst_init(nullptr, nullptr);
    }

    void SetUp() override
    {
        DataFolderTest::SetUp();
        // A skip in the base class only returns from its own SetUp(), so it has to be asked about
        // here. The creator then stays null.
        if (IsSkipped())
            return;
        media = dataFolder() + "../media/";
        // Files of the test before would get in the way: two tests make Pipe.mkv, and mkfifo()
        // fails if the name exists.
        std::filesystem::remove_all(media);
        std::filesystem::create_directories(media);
        creator = std::make_unique<MediaInfoCreator>();
        creator->setAnalyzerFactory(analyzers.factory());
        // Looks at the whole path, not just the file name, so a data folder with "remote" in its
        // own path would make every file remote.
        creator->setRemotePredicate([](const String& path) { return path.str().find("remote") != std::string::npos; });
    }

    void TearDown() override
    {
        // Blocks until every asking thread has returned, so a test must finish or cancel its gated
        // passes or let them time out. Destroying a thread that was not joined would end the
        // program.
        for (std::thread& caller : callers)
            caller.join();
    }

    std::string file(const std::string& name)
    {
        // The name goes into the text so that no two files have the same contents; the store
        // recognises a renamed file by its contents and would otherwise mix them up.
        const std::string path = media + name;
        std::ofstream(path) << "not really a video: " << name;
        return path;
    }

    // Asks for the path on a new thread; the outcome is filled in when it returns.
    Outcome& ask(const std::string& path)
    {
        // Held by pointer, so the reference given to the thread and to the test stays valid while
        // the vector grows.
        outcomes.emplace_back(std::make_unique<Outcome>());
        Outcome& outcome = *outcomes.back();
        callers.emplace_back([this, path, &outcome] {
            // Both flags start as true, so a creator that leaves one untouched is caught by the
            // tests that expect false.
            bool cancelled = true;
            bool timedOut = true;
            AutoPtr<MediaInfo> result = creator->createMediaInfo(path, cancelled, timedOut);
            // Taken only after the creator has returned; held any earlier it would block isDone()
            // and waitDone() during the analysis.
            std::lock_guard<std::mutex> lock(outcomeMutex);
            outcome.result = result;
            outcome.cancelled = cancelled;
            outcome.timedOut = timedOut;
            outcome.done = true;
            outcomeChanged.notify_all();
        });
        return outcome;
    }

    // Gives up after 20 seconds and returns false, so a lost caller fails the test at this point.
    bool waitDone(const Outcome& outcome)
    {
        std::unique_lock<std::mutex> lock(outcomeMutex);
        return outcomeChanged.wait_for(lock, 20s, [&] { return outcome.done; });
    }

    // Looks once without waiting, for tests that expect a caller to be still inside the creator.
    bool isDone(const Outcome& outcome)
    {
        std::lock_guard<std::mutex> lock(outcomeMutex);
        return outcome.done;
    }

    // One line per analysis in progress, sorted by path; a path recorded twice would show up
    // twice.
    std::string analysing() const
    {
        return sqliteCli(dataFolder() + "MediaBlacklist.db", "select path from currently_analyzed order by path");
    }

    std::string media;
    // Declared before the creator and thus destroyed after it, as the creator's factory points
    // here.
    FakeAnalyzers analyzers;
    std::unique_ptr<MediaInfoCreator> creator;
    std::vector<std::unique_ptr<Outcome>> outcomes;
    std::vector<std::thread> callers;
    std::mutex outcomeMutex;
    std::condition_variable outcomeChanged;
};

TEST_F(MediaInfoCreatorTest, AtMostThreeRunAndTwoRemoteInArrivalOrder)
{
    const std::vector<std::string> paths = {file("remote1.mkv"), file("remote2.mkv"), file("remote3.mkv"),
                                            file("local1.mkv"), file("local2.mkv")};
    for (const std::string& path : paths)
        analyzers.gate(path);
    std::vector<Outcome*> asked;
    for (const std::string& path : paths)
    {
        asked.push_back(&ask(path));
        // One after the other, so the arrival order is the list's.
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(analyzers.waitForPasses(3));
    // Time for a fourth pass to start by mistake; waitForPasses(3) alone would not notice it.
    std::this_thread::sleep_for(100ms);
    // The third remote file waits behind the limit of two; the first local one passes it.
    EXPECT_EQ((std::vector<std::string>{paths[0], paths[1], paths[3]}), analyzers.startedPaths());

    // A record of 10 seconds is too short for a thumbnail pass, so each path adds exactly one pass
    // and the counts below hold.
    analyzers.finish(paths[3], 10.0);
    ASSERT_TRUE(waitDone(*asked[3]));
    // A local file is free to start; the remote one still is not.
    ASSERT_TRUE(analyzers.waitForPasses(4));
    EXPECT_EQ(paths[4], analyzers.startedPaths()[3]);

    // With one remote analysis left, the waiting remote file may start at last, though it was
    // asked for before both local ones.
    analyzers.finish(paths[0], 10.0);
    ASSERT_TRUE(analyzers.waitForPasses(5));
    EXPECT_EQ(paths[2], analyzers.startedPaths()[4]);
    for (const int index : {1, 2, 4})
        analyzers.finish(paths[index], 10.0);
    for (Outcome* outcome : asked)
    {
        ASSERT_TRUE(waitDone(*outcome));
        ASSERT_TRUE(outcome->result);
        EXPECT_FALSE(outcome->cancelled);
        EXPECT_FALSE(outcome->timedOut);
    }
    EXPECT_EQ("", analysing()) << "every analysis left the blacklist";
}

TEST_F(MediaInfoCreatorTest, CallersShareOneAnalysisAndEachGetsACopy)
{
    const std::string path = file("Shared.mkv");
    analyzers.gate(path);
    Outcome& first = ask(path);
    // The second caller has to find the analysis running. Had it come after the end, a second
    // analyzer would be made and the count below would be 2.
    ASSERT_TRUE(analyzers.waitForPasses(1));
    Outcome& second = ask(path);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(path, analysing()) << "one record of the analysis in progress";
    analyzers.finish(path, 12.0);
    ASSERT_TRUE(waitDone(first));
    ASSERT_TRUE(waitDone(second));
    EXPECT_EQ(1, analyzers.createdFor(path));
    ASSERT_TRUE(first.result && second.result);
    // Different objects with equal contents: a caller may change its copy without the other seeing
    // it.
    EXPECT_NE(first.result.get(), second.result.get());
    EXPECT_EQ(first.result->toString(), second.result->toString());
    const Value& snapshot = first.result->getProperty("Snapshot", Value::empty());
    ASSERT_EQ(Value::eBuffer, snapshot.type());
    EXPECT_EQ("image/jpeg", snapshot.mimeType());
    // The stored hash is the SHA-1 of the encoded JPEG bytes, not of the raw frame.
    EXPECT_EQ(snapshot.bufferValue().sha1Hex(),
              first.result->getProperty("SnapshotHash", Value::empty()).stringValue());
    EXPECT_EQ("", analysing());
}

TEST_F(MediaInfoCreatorTest, RunningAnalysisEndsOnlyWhenEveryCallerCancels)
{
    const std::string path = file("Cancelled.mkv");
    analyzers.gate(path);
    Outcome& first = ask(path);
    ASSERT_TRUE(analyzers.waitForPasses(1));
    Outcome& second = ask(path);
    std::this_thread::sleep_for(50ms);
    // The creator counts cancels against callers: with two callers the first call changes nothing
    // visible and the second ends the analysis. The pass itself is never finished in this test.
    creator->cancel(path);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(isDone(first)) << "one of two callers only counts";
    EXPECT_FALSE(isDone(second));
    creator->cancel(path);
    ASSERT_TRUE(waitDone(first));
    ASSERT_TRUE(waitDone(second));
    for (Outcome* outcome : {&first, &second})
    {
        EXPECT_FALSE(outcome->result);
        EXPECT_TRUE(outcome->cancelled);
        EXPECT_FALSE(outcome->timedOut);
    }
    EXPECT_EQ("", analysing());
}

TEST_F(MediaInfoCreatorTest, QueuedPathCancelledReturnsAtOnceWithoutAnalysis)
{
    std::vector<std::string> busy;
    // Three gated files take all the slots, so whatever is asked for next has to queue.
    for (const char* name : {"a.mkv", "b.mkv", "c.mkv"})
    {
        busy.push_back(file(name));
        analyzers.gate(busy.back());
        ask(busy.back());
    }
    ASSERT_TRUE(analyzers.waitForPasses(3));
    const std::string queued = file("Queued.mkv");
    // Two callers wait in the queue; neither has joined the task yet.
    Outcome& first = ask(queued);
    Outcome& second = ask(queued);
    std::this_thread::sleep_for(100ms);
    // One call is enough for both waiting callers, unlike for a running analysis, where each
    // caller has to cancel.
    creator->cancel(queued);
    ASSERT_TRUE(waitDone(first));
    ASSERT_TRUE(waitDone(second));
    for (Outcome* outcome : {&first, &second})
    {
        EXPECT_FALSE(outcome->result);
        EXPECT_TRUE(outcome->cancelled);
    }
    EXPECT_EQ(0, analyzers.createdFor(queued));
    EXPECT_EQ(busy[0] + "\n" + busy[1] + "\n" + busy[2], analysing()) << "no record of the queued path";

    // Ends the three gated analyses; without it TearDown() would wait for their threads.
    creator->cancelAll();
    for (const std::unique_ptr<Outcome>& outcome : outcomes)
    {
        ASSERT_TRUE(waitDone(*outcome));
        EXPECT_TRUE(outcome->cancelled);
    }
}

TEST_F(MediaInfoCreatorTest, ThumbnailPassSeeksToTheMiddleAtMost180Seconds)
{
    struct Case
    {
        double duration;
        double seek; // -1: no thumbnail pass
    };
    // The seek is half the duration in whole seconds, at most 180: 100 gives 50, 7200 gives 3600
    // and is cut to 180, and 61.8 gives 30.9 and becomes 30. A file of exactly 30 seconds still
    // gets no second pass.
    for (const Case& testCase : {Case{20.0, -1}, Case{30.0, -1}, Case{100.0, 50.0}, Case{7200.0, 180.0}, Case{61.8, 30.0}})
    {
        SCOPED_TRACE(testCase.duration);
        // Each case needs a path of its own, so that gates and passes do not mix: 20.0 becomes
        // Length200.mkv.
        const std::string path = file("Length" + std::to_string(int(testCase.duration * 10)) + ".mkv");
        analyzers.gate(path);
        // Passes of earlier cases stay in the list, so this is the index of the case's first pass.
        // The third case starts at 2, with its thumbnail pass at 3.
        const size_t before = analyzers.passes.size();
        Outcome& outcome = ask(path);
        ASSERT_TRUE(analyzers.waitForPasses(before + 1));
        analyzers.finish(path, testCase.duration);
        if (testCase.seek >= 0)
        {
            ASSERT_TRUE(analyzers.waitForPasses(before + 2));
            EXPECT_EQ(testCase.seek, analyzers.passes[before + 1].offset);
            EXPECT_EQ(0, analyzers.passes[before + 1].bitrateMode);
            analyzers.finish(path, testCase.duration);
        }
        ASSERT_TRUE(waitDone(outcome));
        EXPECT_EQ(1, analyzers.passes[before].bitrateMode);
        EXPECT_EQ(0.0, analyzers.passes[before].offset);
        EXPECT_EQ(before + (testCase.seek >= 0 ? 2 : 1), analyzers.passes.size());
        ASSERT_TRUE(outcome.result);
        // Holds for the short files too, whose picture can only come from the first pass.
        EXPECT_TRUE(outcome.result->hasProperty("Snapshot"));
    }
}

TEST_F(MediaInfoCreatorTest, FirstPassOutcomes)
{
    MediaInfoCreator::Limits limits;
    // Short, so that a gated pass nobody finishes runs into the limit soon. The broken file below
    // has the same limits, so its failure must be reported right after its pass has started.
    limits.firstPass = 50;
    limits.finishCounting = 10;
    creator->setLimits(limits);

    const std::string slow = file("Slow.mkv");
    analyzers.gate(slow);
    Outcome& timedOut = ask(slow);
    ASSERT_TRUE(waitDone(timedOut));
    EXPECT_FALSE(timedOut.result);
    EXPECT_TRUE(timedOut.timedOut);
    EXPECT_FALSE(timedOut.cancelled);

    const std::string broken = file("Broken.mkv");
    analyzers.gate(broken);
    Outcome& failed = ask(broken);
    // The first of the two passes is the one that timed out; it still counts.
    ASSERT_TRUE(analyzers.waitForPasses(2));
    analyzers.finish(broken, 0, true);
    ASSERT_TRUE(waitDone(failed));
    EXPECT_FALSE(failed.result);
    EXPECT_FALSE(failed.timedOut);
    EXPECT_FALSE(failed.cancelled);

    // A named pipe is never opened: the analyzer would block on it.
    const std::string pipe = media + "Pipe.mkv";
    // Made directly, as file() would block: opening a pipe for writing waits for a reader.
    ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
    Outcome& notAFile = ask(pipe);
    ASSERT_TRUE(waitDone(notAFile));
    EXPECT_FALSE(notAFile.result);
    EXPECT_FALSE(notAFile.cancelled);
    EXPECT_EQ(0, analyzers.createdFor(pipe));
}

// The service over a store of its own, the creator driven by the fake analyzers.
class MediaInfoServiceTest : public MediaInfoCreatorTest
{
protected:
    void SetUp() override
    {
        MediaInfoCreatorTest::SetUp();
        if (IsSkipped())
            return;
        store = AutoPtr<MediaInfoStore>(new MediaInfoStore);
        service = std::make_unique<MediaInfoService>(store);
        // The service has a creator of its own; the one of the base fixture is not used by it and
        // needs its factory set separately.
        service->creator().setAnalyzerFactory(analyzers.factory());
        MediaInfoCreator::Limits limits;
        // getMediaInfo() runs on the test thread, so a gated pass has to end by itself.
        limits.firstPass = 50;
        limits.finishCounting = 10;
        service->creator().setLimits(limits);
    }

    void TearDown() override
    {
        MediaInfoCreatorTest::TearDown();
        // The service goes before the database of its store is deleted. The store is null if the
        // test was skipped.
        service.reset();
        if (store)
            store->deleteDatabase();
    }

    // Reads the file system at the time of the call, so a renamed file needs a new call.
    static Ombrik::Foundation::FileInfo info(const std::string& path)
    {
        return Ombrik::Foundation::FileInfoProvider::instance().getFileInfo(path, 3);
    }

    std::string sql(const std::string& query) { return sqliteCli(dataFolder() + "MediaInfo.db", query); }

    AutoPtr<MediaInfoStore> store;
    std::unique_ptr<MediaInfoService> service;
};

TEST_F(MediaInfoServiceTest, FailuresAreReturnedNeverStored)
{
    EXPECT_FALSE(service->getMediaInfo(info(file("New.mkv")), false, false)) << "analyse false: nothing";
    EXPECT_EQ(0, analyzers.createdFor(media + "New.mkv"));

    const std::string slow = file("Slow.mkv");
    analyzers.gate(slow);
    AutoPtr<MediaInfo> timedOut = service->getMediaInfo(info(slow), true, false);
    ASSERT_TRUE(timedOut);
    // A time-out gives a record that carries the error, not a null pointer; null is kept for the
    // request that forbids an analysis.
    EXPECT_EQ(1u, timedOut->getParsingErrors()->count("File analysis took too long."));

    const std::string pipe = media + "Pipe.mkv";
    ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
    AutoPtr<MediaInfo> failed = service->getMediaInfo(info(pipe), true, false);
    ASSERT_TRUE(failed);
    EXPECT_EQ(1u, failed->getParsingErrors()->count("Failed to parse file."));
    EXPECT_EQ("0", sql("select count(*) from media_info"));
}

TEST_F(MediaInfoServiceTest, EmptyHashFindsNoOtherFilesRecord)
{
    // A row stored without a hash belongs to some other file.
    AutoPtr<MediaInfo> other(new MediaInfo);
    other->setProperty("Title", Value("Someone else's"));
    other->addStream(AutoPtr<MediaInfo::Stream>(new MediaInfo::Stream(MediaInfo::eVideoStream, "video0")));
    store->storeMediaInfo(MediaInfoStore::Key("FS", "/elsewhere", "Other.mkv", Poco::Timestamp(), 1), other);

    // Built by hand because the file does not exist. Its hash stays empty, just like that of the
    // row above, and two empty hashes must not count as the same contents.
    Ombrik::Foundation::FileInfo gone;
    gone.setPath(media + "Gone.mkv");
    gone.setName("Gone.mkv");
    AutoPtr<MediaInfo> result = service->getMediaInfo(gone, true, false);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->hasProperty("Title"));
    EXPECT_EQ(1u, result->getParsingErrors()->count("Failed to parse file."));
    // group_concat joins all names with commas, so this also shows that no second row was added.
    EXPECT_EQ("Other.mkv", sql("select group_concat(name) from media_info"));
}

TEST_F(MediaInfoServiceTest, AnalysedOnceServedFromTheStoreWithFreshSubtitleReferences)
{

    const std::string path = file("movie.mkv");
    file("movie.srt");
    file("other.srt");
    analyzers.gate(path);
    // getMediaInfo() blocks the test thread until the pass ends, so another thread has to end it.
    std::thread finisher([&] {
        ASSERT_TRUE(analyzers.waitForPasses(1));
        MediaAnalyzer::Result result = FakeAnalyzers::result(10.0);
        AutoPtr<MediaInfo::Stream> text(new MediaInfo::Stream(MediaInfo::eSubtitleStream, "text0"));
        text->setProperty("MimeType", Value("application/x-ass"));
        text->setProperty("LanguageCode", Value("de"));
        result.mediaInfo->addStream(text);
        // finish() can only hand out the standard record; this one needs an embedded subtitle
        // stream as well.
        analyzers.passes[0].future.setResult(result);
        analyzers.passes[0].future.complete();
    });
    // Puts the default limits back, as the short ones from SetUp() could expire before the other
    // thread has answered.
    MediaInfoCreator::Limits limits;
    service->creator().setLimits(limits);
    AutoPtr<MediaInfo> first = service->getMediaInfo(info(path), true, false);
    finisher.join();
    AutoPtr<MediaInfo> second = service->getMediaInfo(info(path), true, false);
    EXPECT_EQ(1, analyzers.createdFor(path)) << "served from the store";
    for (const AutoPtr<MediaInfo>& result : {first, second})
    {
        ASSERT_TRUE(result);
        // The file movie.srt comes first and the embedded stream second; other.srt does not belong
        // to the video, so there is no third reference.
        AutoPtr<MediaInfo::Stream> external = result->getStreamByName("subref0");
        AutoPtr<MediaInfo::Stream> embedded = result->getStreamByName("subref1");
        ASSERT_TRUE(external && embedded);
        EXPECT_FALSE(result->getStreamByName("subref2"));
        EXPECT_TRUE(external->getProperty("External", Value::empty()) == Value(true));
        EXPECT_TRUE(embedded->getProperty("External", Value::empty()) == Value(false));
        EXPECT_EQ("application/x-ass", embedded->getProperty("MimeType", Value::empty()).stringValue());
        EXPECT_EQ("application/x-srt", external->getProperty("MimeType", Value::empty()).stringValue());
    }
    EXPECT_NE(first.get(), second.get());
    // References are left out of the store and found again for each request, so they follow the
    // subtitle files that exist at that time.
    EXPECT_EQ("0", sql("select count(*) from property where stream_name like 'subref%'"));
    EXPECT_EQ("1", sql("select count(*) from media_info"));

    // Renamed: found by its content, not analysed.
    const std::string renamed = media + "renamed.mkv";
    std::filesystem::rename(path, renamed);
    AutoPtr<MediaInfo> moved = service->getMediaInfo(info(renamed), true, false);
    ASSERT_TRUE(moved);
    EXPECT_EQ(0, analyzers.createdFor(renamed));
    // The old row stays and the new name gets a row of its own.
    EXPECT_EQ("movie.mkv\nrenamed.mkv", sql("select name from media_info order by name"));
}

// Subtitle files beside a video and in its "subs" folder become its subtitle references with
// the languages of their names or their style sheets; one built to cost leaves the analysis
// answered.
TEST_F(MediaInfoServiceTest, SubtitleFilesWithTheirLanguagesBesideHostileOnes)
{
    // The capital letter is deliberate: the subtitle files start with "movie" and must still be
    // matched.
    const std::string path = file("Movie.mkv");
    std::filesystem::create_directories(media + "subs");
    std::ofstream(media + "movie.en.srt") << "1\n00:00:01,000 --> 00:00:02,000\nHi\n";
    std::ofstream(media + "subs/movie.Deutsch.srt") << "";
    // One file with two style classes yields two references, and the region is dropped: en-US
    // becomes en.
    std::ofstream(media + "movie.smi") << "<SAMI><HEAD><STYLE><!-- .ENCC { Name:English; lang:en-US; } "
                                          ".KRCC { Name:Korean; lang:ko-KR; } --></STYLE></HEAD><BODY>"
                                          "<SYNC Start=1000><P Class=ENCC>Hi<P Class=KRCC>An</BODY></SAMI>";
    {
        // The class has no style sheet entry, so its own name serves as the language name. A
        // parser that went through all open elements for each stray closing tag would need 100000
        // times 1000000 steps.
        std::ofstream deep(media + "movie.deep.smi");
        deep << "<SAMI><BODY><SYNC Start=1><P Class=XXCC>x";
        for (int i = 0; i < 100000; ++i)
            deep << "<div>";
        for (int i = 0; i < 1000000; ++i)
            deep << "</i>";
    }
    AutoPtr<MediaInfo> result = service->getMediaInfo(info(path), true, false);
    ASSERT_TRUE(result);
    EXPECT_EQ(10.0, result->getProperty("Duration", Value::empty()).numberValue());
    // Ignores the order in which the files are found but still notices a reference that appears
    // twice. Entries read as type, language code, slash, language name; either of the last two may
    // be empty.
    std::multiset<std::string> languages;
    for (const AutoPtr<MediaInfo::Stream>& stream : result->getStreams(MediaInfo::eSubtitleReferenceStream))
        languages.insert(stream->getProperty("MimeType", Value::empty()).stringValue().str() + " " +
                         stream->getProperty("LanguageCode", Value::empty()).stringValue().str() + "/" +
                         stream->getProperty("LanguageName", Value::empty()).stringValue().str());
    EXPECT_EQ((std::multiset<std::string>{"application/x-smi /XXCC", "application/x-smi en/English",
                                          "application/x-smi ko/Korean", "application/x-srt /Deutsch",
                                          "application/x-srt en/English"}),
              languages);
}

} // namespace
