#include "ConversionTestSupport.h"

#include "Server/Core/Conversion/ConversionHistory.h"
#include "Server/Core/Library/FileSystemLoader.h"
#include "Server/Core/Library/ItemLoader.h"
#include "Server/Core/Model/FileSystemShare.h"
#include "Server/Core/Network/ShareManager.h"
#include "Server/Transcoding/GStreamerStartup.h"

#include <gst/gst.h>

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <cstdlib>

namespace Ombrik::Talveen::Testing {

using Foundation::AutoPtr;
using Foundation::String;
using Model::ConversionService;
using Model::FileSystemLoader;
using Model::ItemId;
using Model::ShareManager;

void registerFileSystemLoader()
{
    static const bool registered = [] {
        Model::ItemLoader::registerLoader(new FileSystemLoader);
        return true;
    }();
    (void)registered;
}

void startConversionRuntime()
{
    static const bool started = [] {
        gst_init(nullptr, nullptr);
        Transcoding::registerStaticPluginTable();
        return true;
    }();
    (void)started;
    registerFileSystemLoader();
}

void addFolderShare(const std::string& id, const std::string& path)
{
    ShareManager::instance().addShare(AutoPtr<Model::Share>(
        new Model::FileSystemShare(String(id), String(id), String(path),
                                   Foundation::Bookmark::fromPath(String(path + "/"), String(path)),
                                   Foundation::Set<String>(), true)));
}

ConversionShares::ConversionShares()
    : base(Poco::TemporaryFile::tempName()), movies(base + "/movies"), converted(base + "/converted")
{
    registerFileSystemLoader();
    Poco::File(movies).createDirectories();
    Poco::File(converted).createDirectories();
    ShareManager::instance().clear();
    addFolderShare("Movies", movies);
    addFolderShare(ConversionService::getConvertedFilesShareName().str(), converted);
    Model::ConversionHistory::resetInstanceForTesting();
}

ConversionShares::~ConversionShares()
{
    ShareManager::instance().clear();
    Model::ConversionHistory::resetInstanceForTesting();
    Poco::File(base).remove(true);
}

ItemId ConversionShares::movie(const std::string& name)
{
    return FileSystemLoader::makeItemId("Movies", String(name));
}

ItemId ConversionShares::target(const std::string& name)
{
    return FileSystemLoader::makeItemId(ConversionService::getConvertedFilesShareName(), String(name));
}

MainLoopThread::MainLoopThread() : loop(g_main_loop_new(nullptr, FALSE)), thread([this] { g_main_loop_run(loop); })
{
}

MainLoopThread::~MainLoopThread()
{
    // A quit before the loop runs would be lost.
    while (!g_main_loop_is_running(loop))
        std::this_thread::yield();
    g_main_loop_quit(loop);
    thread.join();
    g_main_loop_unref(loop);
}

bool haveFfmpeg()
{
    return std::system("command -v ffmpeg >/dev/null") == 0;
}

bool makeMovie(const std::string& path, int seconds)
{
    const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i "
                                "sine=sample_rate=48000 -t " + std::to_string(seconds) +
                                " -ac 2 -g 25 -c:v libx264 -preset ultrafast -c:a aac '" + path + "'";
    return std::system(command.c_str()) == 0;
}

ConversionService::ConversionRequest conversionOrder(const std::string& name, bool keep, const char* videoProfile)
{
    ConversionService::ConversionRequest request;
    request.itemId = ConversionShares::movie(name);
    request.resourceHash = String("hash-" + name);
    request.videoStreamName = "video_0";
    request.audioStreamName = "audio_0";
    request.videoProfile = videoProfile;
    request.audioProfile = "128";
    request.subtitleScaleAdjustment = 1.0f;
    request.clientId = "client";
    request.keepVideo = request.keepAudio = keep;
    return request;
}

} // namespace Ombrik::Talveen::Testing
