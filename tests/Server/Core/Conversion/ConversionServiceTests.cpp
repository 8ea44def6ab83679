/*
 * Tests how the conversion service accepts, refuses, names, reuses, orders and publishes
 * conversions, without converting anything. The base fixture provides a movie share and a share
 * for converted files; the derived one adds a service whose media information is made up from the
 * file's path. A test writes a small file, passes an order to initConversion and then looks at the
 * result, the queue in getState or the items published in ManagerState. The service belongs to one
 * test, but the share manager, the history and ManagerState are shared by the process.
 */
#include "ConversionTestSupport.h"
#include "tests/support/Capabilities.h"

#include "Server/Core/Conversion/ConversionHistory.h"
#include "Server/Core/Conversion/ConversionItem.h"
#include "Server/Core/Conversion/ConversionRequest.h"
#include "Server/Core/Conversion/ConversionService.h"
#include "Server/Core/Conversion/ConversionServiceImpl.h"
#include "Server/Core/Conversion/ConversionState.h"
#include "Server/Core/Library/FileSystemLoader.h"
#include "Server/Core/Model/FileResourceHash.h"
#include "Server/Core/Model/FileSystemShare.h"
#include "Server/Core/Model/MediaInfoKeys.h"
#include "Server/Core/Network/ShareManager.h"
#include "Server/Core/State/ManagerState.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <Poco/File.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

namespace {

using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::List;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Model::ConversionHistory;
using Ombrik::Talveen::Model::ConversionService;
using Ombrik::Talveen::Model::ConversionServiceImpl;
using Ombrik::Talveen::Model::FileSystemLoader;
using Ombrik::Talveen::Model::FileSystemShare;
using Ombrik::Talveen::Model::ItemId;
using Ombrik::Talveen::Model::ManagerState;
using Ombrik::Talveen::Model::MediaInfo;
using Ombrik::Talveen::Model::ShareManager;
using Ombrik::Talveen::Model::Value;
using Request = ConversionService::ConversionRequest;
namespace Keys = Ombrik::Talveen::Model::MediaInfoKeys;
namespace Testing = Ombrik::Talveen::Testing;

// A share of movies and the converted-files share over temporary folders.
class ConversionFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(Ombrik::TestSupport::processHome().empty());
        shares = std::make_unique<Testing::ConversionShares>();
        base = shares->base;
        movies = shares->movies;
        converted = shares->converted;
    }
    // Runs before the fixture's members are destroyed, so the shares go while the service of the
    // derived fixture still exists.
    void TearDown() override { shares.reset(); }
    static void addShare(const std::string& id, const std::string& path) { Testing::addFolderShare(id, path); }
    // The content is seldom important, as the media information depends on the path. The temporary
    // stream closes at the end of its statement, so the data is on disk when the path is returned.
    std::string write(const std::string& name, const std::string& content = "data")
    {
        const std::string path = movies + "/" + name;
        std::ofstream(path) << content;
        return path;
    }
    static ItemId movie(const std::string& name) { return Testing::ConversionShares::movie(name); }
    static ItemId target(const std::string& name) { return Testing::ConversionShares::target(name); }
    // Takes names of converted files, such as "C.mp4", because the queue is addressed by target
    // and not by source.
    static List<ItemId> ids(std::initializer_list<const char*> names)
    {
        List<ItemId> list;
        for (const char* name : names)
            list.append(target(name));
        return list;
    }
    // Two calls with the same name and profile give equal orders. Another profile makes a
    // different order for the same file, which then needs a target of its own.
    static Request order(const std::string& name, const char* videoProfile = "2000")
    {
        return Testing::conversionOrder(name, false, videoProfile);
    }

    std::unique_ptr<Testing::ConversionShares> shares;
    std::string base, movies, converted;
};

// Reads under the state's mutex and returns a copy, so a result kept by a test does not change
// with later publications. A name that was never published gives the value of an empty entry.
Json::Value published(const char* name)
{
    ManagerState& state = ManagerState::instance();
    Poco::Mutex::ScopedLock guard(state.mutex);
    return state.items.get(String(name), ManagerState::ValueEntry()).value;
}

// 100 s with 2 000 000 bit/s video and 192 000 bit/s audio.
AutoPtr<MediaInfo> fakeMedia(bool missingAudioDecoder = false)
{
    AutoPtr<MediaInfo> info(new MediaInfo);
    info->setProperty(Keys::Duration, Value(100.0));
    AutoPtr<MediaInfo::Stream> video(new MediaInfo::Stream(MediaInfo::eVideoStream, "video_0"));
    video->setProperty(Keys::MimeType, Value("video/x-h264"));
    video->setProperty(Keys::AverageBitrate, Value(2000000));
    video->setProperty(Keys::Width, Value(1920));
    video->setProperty(Keys::Height, Value(1080));
    info->addStream(video);
    AutoPtr<MediaInfo::Stream> audio(new MediaInfo::Stream(MediaInfo::eAudioStream, "audio_0"));
    audio->setProperty(Keys::MimeType, Value("audio/x-ac3"));
    audio->setProperty(Keys::AverageBitrate, Value(192000));
    // The property is set only when the decoder is missing; the stream is listed in both cases.
    if (missingAudioDecoder)
        audio->setProperty(Keys::MissingPlugin, Value(true));
    info->addStream(audio);
    return info;
}

// Replaces the media source, so files of a few bytes pass as videos. The word "random" or
// "nodecoder" in a path selects the failing variants.
class ConversionOrderTest : public ConversionFixture
{
public:
    // The subtitle file beside a video, as the media information lists it.
    static Ombrik::Talveen::Subtitles::SubtitleReference besideSubtitles(const String& videoPath)
    {
        // The check in the service depends on the listing: no test writes the .srt file, yet an
        // order that names it is accepted.
        Ombrik::Talveen::Subtitles::SubtitleReference reference;
        reference.setType(Ombrik::Talveen::Subtitles::SubtitleReference::ExternalFile);
        reference.setPath(String(videoPath.str() + ".srt"));
        reference.setMimeType("application/x-subrip");
        return reference;
    }


protected:
    void SetUp() override
    {
        ConversionFixture::SetUp();
        // The whole path is searched, not only the file name, so a folder with one of these words
        // in its name would change the result too. A null result stands for a file that has no
        // readable media information.
        service.setMediaInfoSource([this](const String& path, bool) -> AutoPtr<MediaInfo> {
            if (path.str().find("random") != std::string::npos)
                return nullptr;
            AutoPtr<MediaInfo> media = fakeMedia(path.str().find("nodecoder") != std::string::npos);
            // Adds the one subtitle file that an order for this video may name, in its serialized
            // form.
            AutoPtr<MediaInfo::Stream> listed(new MediaInfo::Stream(MediaInfo::eSubtitleReferenceStream, "subref0"));
            listed->setProperty(Keys::SubtitleReference, Value(besideSubtitles(path).serialize()));
            media->addStream(listed);
            return media;
        });
    }
    // The tests count on a service that leaves accepted orders in the queue, since they check its
    // size and order afterwards.
    ConversionServiceImpl service{false};
};

TEST_F(ConversionOrderTest, OrdersAreRefusedAsTheChecksSay)
{
    write("clip.avi");
    write("random.avi", "\x01\x02\x03");
    write("nodecoder.avi");
    write("notes.txt");
    // The name ends like a video, so the order gets past the check for video items and is refused
    // for being a folder.
    Poco::File(movies + "/folder.avi").createDirectories();
    const std::string privateFolder = base + "/private";
    Poco::File(privateFolder).createDirectories();
    std::ofstream(privateFolder + "/secret.avi") << "data";
    // The share admits only bob, while the orders in the table come from alice.
    Ombrik::Foundation::Set<String> onlyBob;
    onlyBob.insert(String("bob"));
    ShareManager::instance().addShare(AutoPtr<Ombrik::Talveen::Model::Share>(new FileSystemShare(
        String("Private"), String("Private"), String(privateFolder),
        Ombrik::Foundation::Bookmark::fromPath(String(privateFolder + "/"), String(privateFolder)), onlyBob, true)));
    // A well-formed reference, with the same type and MIME type as a listed one. Only its path
    // differs, so the path must be what gets it refused.
    Ombrik::Talveen::Subtitles::SubtitleReference elsewhere;
    elsewhere.setType(Ombrik::Talveen::Subtitles::SubtitleReference::ExternalFile);
    elsewhere.setPath("/etc/shadow");
    elsewhere.setMimeType("application/x-subrip");
    struct Case
    {
        const char* name;
        ItemId item;
        // Searched for within the message, so a fragment such as "missing codec" is enough.
        std::string expected;
        // Rows that are not about subtitles leave this out and order with an empty reference.
        Ombrik::Talveen::Subtitles::SubtitleReference subtitles = {};
    };
    // A file in a share the user may not see gets the same answer as one that does not exist.
    const Case cases[] = {
        {"no item", ItemId(), "Invalid item."},
        {"no such file", movie("gone.avi"), "Invalid item."},
        {"not a video item", movie("notes.txt"), "Invalid item."},
        {"a share the user may not see", FileSystemLoader::makeItemId("Private", String("secret.avi")), "Invalid item."},
        {"a folder", movie("folder.avi"), "Can not convert a directory."},
        {"random bytes", movie("random.avi"), "Could not get media info for file"},
        {"a decoder missing", movie("nodecoder.avi"), "missing codec"},
        {"a subtitle file the item does not list", movie("clip.avi"), "Invalid subtitle reference.", elsewhere},
    };
    for (const Case& c : cases)
    {
        // Starts from an order that would be accepted, so each refusal comes from the one thing
        // the row changes.
        Request request = order("clip.avi");
        request.itemId = c.item;
        request.userId = "alice";
        request.subtitleReference = c.subtitles;
        const ConversionService::InitConversionResult result = service.initConversion(request);
        EXPECT_NE(std::string::npos, result.errorMessage.str().find(c.expected)) << c.name << ": " << result.errorMessage.str();
        EXPECT_TRUE(result.targetItemId.isEmpty()) << c.name;
    }
    EXPECT_TRUE(service.getState().queue.isEmpty());
    // The item that was refused for alice, now ordered by a user of the share: the refusal above
    // was due to the user and not to the file.
    Request bob = order("secret.avi");
    bob.itemId = FileSystemLoader::makeItemId("Private", String("secret.avi"));
    bob.userId = "bob";
    EXPECT_EQ("secret.mp4", service.initConversion(bob).targetFileName) << "the share's own user";
    Request subtitled = order("clip.avi");
    subtitled.subtitleReference = besideSubtitles(String(movies + "/clip.avi"));
    EXPECT_EQ("clip.mp4", service.initConversion(subtitled).targetFileName) << "a reference the item lists";

    // A mode-000 file, ordered without the capabilities by which root reads anything.
    const std::string locked = write("locked.avi");
    ::chmod(locked.c_str(), 0);
    // Giving up the capabilities cannot easily be undone, so it happens in a child and the test
    // process keeps its own. What the child's copy of the service queues is not seen here either.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // Exit code 2 tells a failed drop from a wrong message, which gives 1. _exit also skips
        // exit handlers and destructors, so the child does not clean up what the parent still
        // uses.
        if (!Ombrik::TestSupport::dropFilePermissionOverride())
            ::_exit(2);
        const String message = service.initConversion(order("locked.avi")).errorMessage;
        ::_exit(message == "Do not have permissions to read the file." ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    // A child killed by a signal has no exit status to look at, so this is checked first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(ConversionOrderTest, TargetsAreNamedFromTheSourceAndTheSameOrderGetsTheSameTarget)
{
    write("Holiday.avi");
    const ConversionService::InitConversionResult first = service.initConversion(order("Holiday.avi"));
    EXPECT_TRUE(first.errorMessage.isEmpty()) << first.errorMessage.str();
    EXPECT_EQ("Holiday.mp4", first.targetFileName);
    EXPECT_EQ(target("Holiday.mp4"), first.targetItemId);
    EXPECT_GT(first.managerStateVersion, 0);
    EXPECT_TRUE(service.isQueued(target("Holiday.mp4")));

    // The same order from another client: the same target, nothing new queued or published.
    Request again = order("Holiday.avi");
    // These fields do not count when orders are compared, so the queued conversion is found again.
    again.clientId = "other";
    again.deviceName = "phone";
    const ConversionService::InitConversionResult same = service.initConversion(again);
    EXPECT_EQ(first.targetItemId, same.targetItemId);
    EXPECT_EQ("Holiday.mp4", same.targetFileName);
    // Zero means that the call published no new state.
    EXPECT_EQ(0, same.managerStateVersion);
    EXPECT_EQ(1u, service.getState().queue.size());

    // No file has been written yet, but the queued order already holds "Holiday.mp4", so the next
    // name gets the number 2.
    EXPECT_EQ("Holiday 2.mp4", service.initConversion(order("Holiday.avi", "1500")).targetFileName);
    // This time a file on disk takes the name: 3 is skipped and the order gets 4. Both the queue
    // and the folder are taken into account.
    std::ofstream(converted + "/Holiday 3.mp4") << "taken";
    EXPECT_EQ("Holiday 4.mp4", service.initConversion(order("Holiday.avi", "1000")).targetFileName);
    // Only the last extension is replaced, so "archive.tar.gz" keeps its ".tar".
    EXPECT_EQ("archive.tar.mp4", service.makeTargetFileName(String(movies + "/archive.tar.gz")));

    // Files now take 5 to 99 and a file takes 3, while queued orders hold the plain name, 2 and 4.
    // No number up to 99 is free, and the service gives up without trying 100.
    for (int n = 5; n <= 99; ++n)
        std::ofstream(converted + "/Holiday " + std::to_string(n) + ".mp4") << "taken";
    EXPECT_EQ("Couldn't create file name for converted files.",
              service.initConversion(order("Holiday.avi", "800")).errorMessage);
}

TEST_F(ConversionOrderTest, AnUnwritableConversionFolderRefusesTheOrder)
{
    write("clip.avi");
    // Below a regular file no folder can be made, not even by root.
    std::ofstream(base + "/plain") << "x";
    // The converted-files share can only be pointed elsewhere by starting over. The movie share
    // has to come back too, or the order would be refused for its item first.
    ShareManager::instance().clear();
    addShare("Movies", movies);
    addShare(ConversionService::getConvertedFilesShareName().str(), base + "/plain/converted");
    EXPECT_EQ("Can not write to destination folder (Conversion Folder)", service.initConversion(order("clip.avi")).errorMessage);
}

TEST_F(ConversionOrderTest, WithoutItsHistoryTheServiceRefusesOrders)
{
    write("clip.avi");
    // Where the database goes, a folder: SQLite cannot open it, not even for root.
    const std::string database = ConversionHistory::instance().path().str();
    // The instance may already have the database open. After the reset the next use must open the
    // path again and so meets the folder put there.
    ConversionHistory::resetInstanceForTesting();
    if (Poco::File(database).exists())
        Poco::File(database).remove(true);
    Poco::File(database).createDirectories();
    EXPECT_EQ("Can not write the conversion history.", service.initConversion(order("clip.avi")).errorMessage);
    EXPECT_TRUE(service.getState().queue.isEmpty());
    // No reset follows: the same service takes the order as soon as the path is free, so a failed
    // open is not remembered.
    Poco::File(database).remove(true);
    EXPECT_EQ("clip.mp4", service.initConversion(order("clip.avi")).targetFileName) << "open again once it can be made";
}

TEST_F(ConversionOrderTest, TheSizeIsEstimatedFromTheProfilesAndTheDuration)
{
    write("clip.avi");
    Request copy = order("clip.avi");
    // Both streams are kept as they are, so their own average bitrates count and not the profiles
    // of the order.
    copy.keepVideo = copy.keepAudio = true;
    // Video gives 2000000 * 100 / 8 = 25000000 bytes and audio 192000 * 100 / 8 = 2400000,
    // together 27400000.
    EXPECT_EQ(27400000, service.estimateTargetFileSize(copy, String(movies + "/clip.avi")));
    // The media has no stream of this name, so the audio share of 2400000 bytes drops out of the
    // sum.
    copy.audioStreamName = "audio_9";
    EXPECT_EQ(25000000, service.estimateTargetFileSize(copy, String(movies + "/clip.avi")));
    service.initConversion(copy);
    EXPECT_EQ(25000000, service.getState().queue->front().estimatedTargetFileSize);
}

TEST_F(ConversionOrderTest, AFinishedConversionWhoseFileIsUnchangedIsTheAnswer)
{
    write("clip.avi");
    const std::string file = converted + "/clip.mp4";
    std::ofstream(file) << "converted bytes";
    // Writes the row a finished conversion would leave, with the hash of the file as it is now.
    // The service can then find the order and compare the file with its hash.
    ConversionHistory::instance().storeItem(target("clip.mp4"), order("clip.avi"),
                                            Ombrik::Talveen::Model::fileResourceHash(String(file)));
    const ConversionService::InitConversionResult reused = service.initConversion(order("clip.avi"));
    EXPECT_EQ(target("clip.mp4"), reused.targetItemId);
    // Neither published nor queued: the existing file is the whole answer.
    EXPECT_EQ(0, reused.managerStateVersion);
    EXPECT_TRUE(service.getState().queue.isEmpty());

    // Changed after it was finished: converted again, under the next free name.
    std::ofstream(file) << "edited later, longer than before";
    // The hash no longer matches, so the old result is not reused. Its file still holds the name
    // "clip.mp4", which leaves "clip 2.mp4".
    const ConversionService::InitConversionResult fresh = service.initConversion(order("clip.avi"));
    EXPECT_EQ("clip 2.mp4", fresh.targetFileName);
}

TEST_F(ConversionOrderTest, ReorderingPlacesTheNamedItemsInTheGivenOrder)
{
    for (const char* name : {"A.avi", "B.avi", "C.avi"})
    {
        write(name);
        service.initConversion(order(name));
    }
    // Shows the queue as a string of first letters, "ABC" at the start, so an order can be checked
    // at a glance.
    const auto names = [this] {
        std::string text;
        for (const ConversionService::ConversionItem& item : service.getState().queue)
            text += item.targetFileName.str().substr(0, 1);
        return text;
    };
    // A and C hold the first and third place. These two places are filled again in the order
    // given, C and then A, while B stays between them: "CBA".
    service.reorderConversionQueue(ids({"C.mp4", "A.mp4"}));
    EXPECT_EQ("CBA", names());
    // A repeated id places nothing twice; the items not named keep their places.
    service.reorderConversionQueue(ids({"A.mp4", "A.mp4", "B.mp4"}));
    // From "CBA", the named items A and B hold the second and third place and are put there as A,
    // B. C was not named and stays first.
    EXPECT_EQ("CAB", names());
    // An id that is not in the queue is ignored and moves nothing.
    service.reorderConversionQueue(ids({"X.mp4"}));
    EXPECT_EQ("CAB", names());

    // Stopping the only queued orders while paused clears the pause.
    service.pauseConversion();
    EXPECT_TRUE(service.getState().paused);
    // The pause must last while orders remain and end with the last one, or the next order would
    // wait in a queue nobody paused for it.
    for (const char* name : {"A.mp4", "B.mp4", "C.mp4"})
        service.stopConversion(target(name), false);
    EXPECT_FALSE(service.getState().paused);
    service.pauseConversion();
    EXPECT_FALSE(service.getState().paused) << "nothing to pause";
}

TEST_F(ConversionOrderTest, EveryAcceptedOrderPublishesTheStateWithANewTag)
{
    write("A.avi");
    write("B.avi");
    const std::int64_t first = service.initConversion(order("A.avi")).managerStateVersion;
    // A copy taken before the second order. The tag is in this short form as well as in the whole
    // state, so the two can be compared below.
    const Json::Value state = published("ConversionState.state");
    const std::int64_t second = service.initConversion(order("B.avi")).managerStateVersion;
    const Json::Value later = published("ConversionState");
    EXPECT_GT(second, first);
    EXPECT_TRUE(state["tag"].isString());
    EXPECT_NE(state["tag"], later["tag"]);
    // Nothing is being converted, so there is no current item, and the remaining time is -1 rather
    // than 0.
    EXPECT_TRUE(state["currentItem"].isNull());
    EXPECT_EQ(-1, state["secondsRemaining"].asInt());
    EXPECT_EQ(2u, later["queue"].size());
    EXPECT_EQ("B.mp4", later["queue"][1]["targetFileName"].asString());
    // The order is published with all the members of its JSON form.
    EXPECT_EQ(23u, later["queue"][1]["initRequest"].size());
    // The id of the root of the converted-files share, made with an empty path.
    EXPECT_EQ(FileSystemLoader::makeItemId(ConversionService::getConvertedFilesShareName(), String()).serialize().str(),
              later["conversionFolderId"].asString());
}

TEST_F(ConversionOrderTest, ALongQueueIsPublishedWholeThroughEveryKindOfChange)
{
    // Orders are added to the published arrays in place; every other change rebuilds them. The
    // items must read the same as the state built afresh after each kind of change.
    constexpr int kOrders = 200;
    // A failed ASSERT leaves only the lambda, so the test goes on and later checks may fail as a
    // result of it.
    const auto accept = [this](const std::string& name) {
        write(name);
        ASSERT_TRUE(service.initConversion(order(name)).errorMessage.isEmpty()) << name;
    };
    // Compares each published form with a state built from scratch: the whole, the two lists by
    // themselves, and the rest without the lists. The tag belongs to a publication and is not part
    // of stateJson, so it is taken out first.
    const auto expectPublishedWhole = [this](const char* step) {
        Json::Value fresh = service.stateJson();
        Json::Value whole = published("ConversionState");
        whole.removeMember("tag");
        EXPECT_EQ(fresh, whole) << step;
        EXPECT_EQ(fresh["queue"], published("ConversionState.queue")) << step;
        EXPECT_EQ(fresh["finished"], published("ConversionState.finished")) << step;
        Json::Value state = published("ConversionState.state");
        state.removeMember("tag");
        for (const char* list : {"queue", "finished"})
            fresh.removeMember(list);
        EXPECT_EQ(fresh, state) << step;
    };
    for (int i = 0; i < kOrders; ++i)
        accept("movie" + std::to_string(i) + ".avi");
    EXPECT_EQ(static_cast<unsigned>(kOrders), published("ConversionState")["queue"].size());
    expectPublishedWhole("appended");
    EXPECT_TRUE(published("ConversionState")["tag"].isString()) << "after an accepted order";

    // The two items hold the places 3 and 150, counted from zero. Filled in the given order, place
    // 3 gets movie150 and place 150 gets movie3.
    service.reorderConversionQueue(ids({"movie150.mp4", "movie3.mp4"}));
    // Called by hand because the reordering is to be seen without a new order; a publication of
    // this kind carries no tag.
    service.publishState(false);
    expectPublishedWhole("reordered");
    EXPECT_FALSE(published("ConversionState").isMember("tag")) << "a publication without an order has none";
    EXPECT_EQ("movie150.mp4", published("ConversionState.queue")[3]["targetFileName"].asString());

    service.stopConversion(target("movie7.mp4"), false);
    // There is no publishState call between the stop and this order, so the state published with
    // the order must also show the removal. One entry goes and one comes, and the size stays at
    // 200.
    accept("late.avi");
    expectPublishedWhole("stopped, then appended");
    EXPECT_EQ(static_cast<unsigned>(kOrders), published("ConversionState.queue").size());
    EXPECT_FALSE(service.isQueued(target("movie7.mp4")));
    EXPECT_TRUE(service.isQueued(target("late.mp4")));

    // Another publisher wrote over the array: it is rebuilt, not appended to.
    ManagerState::instance().setItem("ConversionState.queue", Json::Value(Json::arrayValue), false);
    // Appending to the emptied array would publish a single entry, while the service holds 201.
    accept("later.avi");
    expectPublishedWhole("overwritten elsewhere");
}

} // namespace
