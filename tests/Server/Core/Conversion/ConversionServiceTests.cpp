#include "Server/Core/Conversion/ConversionHistory.h"
#include "Server/Core/Conversion/ConversionItem.h"
#include "Server/Core/Conversion/ConversionRequest.h"
#include "Server/Core/Conversion/ConversionService.h"
#include "Server/Core/Conversion/ConversionServiceImpl.h"
#include "Server/Core/Conversion/ConversionState.h"
#include "Server/Core/Library/FileSystemLoader.h"
#include "Server/Core/Library/ItemLoader.h"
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
#include <Poco/TemporaryFile.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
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
using Ombrik::Talveen::Model::ItemLoader;
using Ombrik::Talveen::Model::ManagerState;
using Ombrik::Talveen::Model::MediaInfo;
using Ombrik::Talveen::Model::ShareManager;
using Ombrik::Talveen::Model::Value;
using Request = ConversionService::ConversionRequest;
namespace Keys = Ombrik::Talveen::Model::MediaInfoKeys;

// A share of movies and the converted-files share over temporary folders.
class ConversionFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(Ombrik::TestSupport::processHome().empty());
        static FileSystemLoader* loader = [] {
            auto* created = new FileSystemLoader;
            ItemLoader::registerLoader(created);
            return created;
        }();
        (void)loader;
        base = Poco::TemporaryFile::tempName();
        movies = base + "/movies";
        converted = base + "/converted";
        Poco::File(movies).createDirectories();
        Poco::File(converted).createDirectories();
        ShareManager::instance().clear();
        addShare("Movies", movies);
        addShare(ConversionService::getConvertedFilesShareName().str(), converted);
        ConversionHistory::resetInstanceForTesting();
    }
    void TearDown() override
    {
        ShareManager::instance().clear();
        ConversionHistory::resetInstanceForTesting();
        Poco::File(base).remove(true);
    }
    static void addShare(const std::string& id, const std::string& path)
    {
        ShareManager::instance().addShare(AutoPtr<Ombrik::Talveen::Model::Share>(new FileSystemShare(
            String(id), String(id), String(path), Ombrik::Foundation::Bookmark::fromPath(String(path + "/"), String(path)),
            Ombrik::Foundation::Set<String>(), true)));
    }
    std::string write(const std::string& name, const std::string& content = "data")
    {
        const std::string path = movies + "/" + name;
        std::ofstream(path) << content;
        return path;
    }
    static ItemId movie(const std::string& name) { return FileSystemLoader::makeItemId("Movies", String(name)); }
    static ItemId target(const std::string& name)
    {
        return FileSystemLoader::makeItemId(ConversionService::getConvertedFilesShareName(), String(name));
    }
    static List<ItemId> ids(std::initializer_list<const char*> names)
    {
        List<ItemId> list;
        for (const char* name : names)
            list.append(target(name));
        return list;
    }
    static Request order(const std::string& name, const char* videoProfile = "2000")
    {
        Request request;
        request.itemId = movie(name);
        request.resourceHash = String("hash-" + name);
        request.videoStreamName = "video_0";
        request.audioStreamName = "audio_0";
        request.videoProfile = videoProfile;
        request.audioProfile = "128";
        request.subtitleScaleAdjustment = 1.0f;
        request.clientId = "client";
        return request;
    }

    std::string base, movies, converted;
};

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
    if (missingAudioDecoder)
        audio->setProperty(Keys::MissingPlugin, Value(true));
    info->addStream(audio);
    return info;
}

class ConversionOrderTest : public ConversionFixture
{
protected:
    void SetUp() override
    {
        ConversionFixture::SetUp();
        service.setMediaInfoSource([this](const String& path, bool) -> AutoPtr<MediaInfo> {
            if (path.str().find("random") != std::string::npos)
                return nullptr;
            return fakeMedia(path.str().find("nodecoder") != std::string::npos);
        });
    }
    ConversionServiceImpl service{false};
};

TEST_F(ConversionOrderTest, OrdersAreRefusedAsTheChecksSay)
{
    write("clip.avi");
    write("random.avi", "\x01\x02\x03");
    write("nodecoder.avi");
    Poco::File(movies + "/folder.avi").createDirectories();
    struct Case
    {
        const char* name;
        ItemId item;
        std::string expected;
    };
    const Case cases[] = {
        {"no item", ItemId(), "Invalid item."},
        {"a folder", movie("folder.avi"), "Can not convert a directory."},
        {"random bytes", movie("random.avi"), "Could not get media info for file"},
        {"a decoder missing", movie("nodecoder.avi"), "missing codec"},
    };
    for (const Case& c : cases)
    {
        Request request = order("clip.avi");
        request.itemId = c.item;
        const ConversionService::InitConversionResult result = service.initConversion(request);
        EXPECT_NE(std::string::npos, result.errorMessage.str().find(c.expected)) << c.name << ": " << result.errorMessage.str();
        EXPECT_TRUE(result.targetItemId.isEmpty()) << c.name;
    }
    EXPECT_TRUE(service.getState().queue.isEmpty());

    if (::geteuid() != 0)
    {
        const std::string locked = write("locked.avi");
        ::chmod(locked.c_str(), 0);
        EXPECT_EQ("Do not have permissions to read the file.",
                  service.initConversion(order("locked.avi")).errorMessage);
    }
}

TEST_F(ConversionOrderTest, TargetsAreNamedFromTheSourceAndTheSameOrderGetsTheSameTarget)
{
    write("Holiday.avi");
    write("archive.tar.gz");
    const ConversionService::InitConversionResult first = service.initConversion(order("Holiday.avi"));
    EXPECT_TRUE(first.errorMessage.isEmpty()) << first.errorMessage.str();
    EXPECT_EQ("Holiday.mp4", first.targetFileName);
    EXPECT_EQ(target("Holiday.mp4"), first.targetItemId);
    EXPECT_GT(first.managerStateVersion, 0);
    EXPECT_TRUE(service.isQueued(target("Holiday.mp4")));

    // The same order from another client: the same target, nothing new queued or published.
    Request again = order("Holiday.avi");
    again.clientId = "other";
    again.deviceName = "phone";
    const ConversionService::InitConversionResult same = service.initConversion(again);
    EXPECT_EQ(first.targetItemId, same.targetItemId);
    EXPECT_EQ("Holiday.mp4", same.targetFileName);
    EXPECT_EQ(0, same.managerStateVersion);
    EXPECT_EQ(1u, service.getState().queue.size());

    EXPECT_EQ("Holiday 2.mp4", service.initConversion(order("Holiday.avi", "1500")).targetFileName);
    std::ofstream(converted + "/Holiday 3.mp4") << "taken";
    EXPECT_EQ("Holiday 4.mp4", service.initConversion(order("Holiday.avi", "1000")).targetFileName);
    EXPECT_EQ("archive.tar.mp4", service.initConversion(order("archive.tar.gz")).targetFileName);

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
    ShareManager::instance().clear();
    addShare("Movies", movies);
    addShare(ConversionService::getConvertedFilesShareName().str(), base + "/plain/converted");
    EXPECT_EQ("Can not write to destination folder (Conversion Folder)", service.initConversion(order("clip.avi")).errorMessage);
}

TEST_F(ConversionOrderTest, TheSizeIsEstimatedFromTheProfilesAndTheDuration)
{
    write("clip.avi");
    Request copy = order("clip.avi");
    copy.keepVideo = copy.keepAudio = true;
    EXPECT_EQ(27400000, service.estimateTargetFileSize(copy, String(movies + "/clip.avi")));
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
    ConversionHistory::instance().storeItem(target("clip.mp4"), order("clip.avi"),
                                            Ombrik::Talveen::Model::fileResourceHash(String(file)));
    const ConversionService::InitConversionResult reused = service.initConversion(order("clip.avi"));
    EXPECT_EQ(target("clip.mp4"), reused.targetItemId);
    EXPECT_EQ(0, reused.managerStateVersion);
    EXPECT_TRUE(service.getState().queue.isEmpty());

    // Changed after it was finished: converted again, under the next free name.
    std::ofstream(file) << "edited later, longer than before";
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
    const auto names = [this] {
        std::string text;
        for (const ConversionService::ConversionItem& item : service.getState().queue)
            text += item.targetFileName.str().substr(0, 1);
        return text;
    };
    service.reorderConversionQueue(ids({"C.mp4", "A.mp4"}));
    EXPECT_EQ("CBA", names());
    // A repeated id places nothing twice; the items not named keep their places.
    service.reorderConversionQueue(ids({"A.mp4", "A.mp4", "B.mp4"}));
    EXPECT_EQ("CAB", names());
    service.reorderConversionQueue(ids({"X.mp4"}));
    EXPECT_EQ("CAB", names());

    // Stopping the only queued orders while paused clears the pause.
    service.pauseConversion();
    EXPECT_TRUE(service.getState().paused);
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
    const Json::Value state = published("ConversionState.state");
    const std::int64_t second = service.initConversion(order("B.avi")).managerStateVersion;
    const Json::Value later = published("ConversionState");
    EXPECT_GT(second, first);
    EXPECT_TRUE(state["tag"].isString());
    EXPECT_NE(state["tag"], later["tag"]);
    EXPECT_TRUE(state["currentItem"].isNull());
    EXPECT_EQ(-1, state["secondsRemaining"].asInt());
    EXPECT_EQ(2u, later["queue"].size());
    EXPECT_EQ("B.mp4", later["queue"][1]["targetFileName"].asString());
    EXPECT_EQ(23u, later["queue"][1]["initRequest"].size());
    EXPECT_EQ(FileSystemLoader::makeItemId(ConversionService::getConvertedFilesShareName(), String()).serialize().str(),
              later["conversionFolderId"].asString());
}

TEST_F(ConversionOrderTest, ALongQueueIsAcceptedAndPublishedWhole)
{
    constexpr int kOrders = 200;
    for (int i = 0; i < kOrders; ++i)
    {
        const std::string name = "movie" + std::to_string(i) + ".avi";
        write(name);
        ASSERT_TRUE(service.initConversion(order(name)).errorMessage.isEmpty()) << name;
    }
    const Json::Value whole = published("ConversionState");
    EXPECT_EQ(static_cast<unsigned>(kOrders), whole["queue"].size());
    EXPECT_EQ(static_cast<unsigned>(kOrders), published("ConversionState.queue").size());
    // Figures for the record, not checked: the size of the item and the time of one more
    // accepted order, whose publication writes the four items.
    const std::string text = Json::FastWriter().write(whole);
    write("one-more.avi");
    const auto start = std::chrono::steady_clock::now();
    service.initConversion(order("one-more.avi"));
    const double milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("ConversionState with %d queued orders: %zu bytes; one more order with its publication: %.1f ms\n", kOrders,
                text.size(), milliseconds);
}

} // namespace
