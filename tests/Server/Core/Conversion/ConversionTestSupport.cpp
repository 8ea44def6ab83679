/*
 * Test support that gives a conversion real shares, real movies and a running GLib loop. One-time
 * registration comes first, then a loop thread and a temporary folder published as two shares,
 * then orders built by conversionOrder() for files in the first share. ServiceConversions ties
 * these together around the process-wide conversion service: order() copies the clip and queues
 * it, hold() puts a paused order in front, and release() lets the next one move up. The share
 * manager and the conversion history are process-wide too, so just one ConversionShares can be in
 * use at a time.
 */
#include "ConversionTestSupport.h"

#include "Server/Core/Conversion/ConversionHistory.h"
#include "Server/Core/Conversion/ConversionItem.h"
#include "Server/Core/Conversion/ConversionState.h"
#include "Server/Core/Library/FileSystemLoader.h"
#include "Server/Core/Library/ItemLoader.h"
#include "Server/Core/Model/FileSystemShare.h"
#include "Server/Core/Network/ShareManager.h"
#include "Server/Transcoding/GStreamerStartup.h"
#include "tests/support/WaitFor.h"

#include <gst/gst.h>

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace Ombrik::Talveen::Testing {

using Foundation::AutoPtr;
using Foundation::String;
using Model::ConversionService;
using Model::FileSystemLoader;
using Model::ItemId;
using Model::ShareManager;

void registerFileSystemLoader()
{
    // The initialiser of a local static runs once, even when threads call at the same time, so
    // later calls register nothing.
    static const bool registered = [] {
        Model::ItemLoader::registerLoader(new FileSystemLoader);
        return true;
    }();
    (void)registered;
}

void startConversionRuntime()
{
    static const bool started = [] {
        // GStreamer has to be initialised before plugins can be registered with it.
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

// The paths build on each other in the order the members are declared: with base /tmp/x, movies is
// /tmp/x/movies and converted is /tmp/x/converted.
ConversionShares::ConversionShares()
    : base(Poco::TemporaryFile::tempName()), movies(base + "/movies"), converted(base + "/converted")
{
    registerFileSystemLoader();
    Poco::File(movies).createDirectories();
    Poco::File(converted).createDirectories();
    // Shares left from an earlier test go first, so the two added below are the only ones listed.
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
    // The share id must be the one the constructor passes to addFolderShare(), or the id points at
    // no share. The file need not exist yet.
    return FileSystemLoader::makeItemId("Movies", String(name));
}

ItemId ConversionShares::target(const std::string& name)
{
    return FileSystemLoader::makeItemId(ConversionService::getConvertedFilesShareName(), String(name));
}

// The loop is declared before the thread and so is set before the thread's lambda reads it. The
// null context selects GLib's default one.
MainLoopThread::MainLoopThread() : loop(g_main_loop_new(nullptr, FALSE)), thread([this] { g_main_loop_run(loop); })
{
}

MainLoopThread::~MainLoopThread()
{
    // A quit before the loop runs would be lost.
    while (!g_main_loop_is_running(loop))
        std::this_thread::yield();
    g_main_loop_quit(loop);
    // The thread is joined before the reference is dropped, as g_main_loop_run() still uses the
    // loop until it returns.
    thread.join();
    g_main_loop_unref(loop);
}

bool haveFfmpeg()
{
    return std::system("command -v ffmpeg >/dev/null") == 0;
}

bool makeMovie(const std::string& path, int seconds)
{
    // The quotes around the path keep spaces in it from splitting the argument, and -y lets ffmpeg
    // overwrite without asking.
    const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i "
                                "sine=sample_rate=48000 -t " + std::to_string(seconds) +
                                " -ac 2 -g 25 -c:v libx264 -preset ultrafast -c:a aac '" + path + "'";
    return std::system(command.c_str()) == 0;
}

ConversionService::ConversionRequest conversionOrder(const std::string& name, bool keep, const char* videoProfile)
{
    ConversionService::ConversionRequest request;
    request.itemId = ConversionShares::movie(name);
    // Tests look up history rows by this hash, such as "hash-one.mp4" for one.mp4.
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

ServiceConversions& ServiceConversions::instance()
{
    static ServiceConversions conversions;
    return conversions;
}

// Each early end leaves shares null, which is what usable() tests: no ffmpeg, or a clip that could
// not be made. The clip lies in base, outside both share folders, and order() copies it from
// there.
ServiceConversions::ServiceConversions()
{
    if (!haveFfmpeg())
        return;
    startConversionRuntime();
    loop = std::make_unique<MainLoopThread>();
    shares = std::make_unique<ConversionShares>();
    if (!makeMovie(shares->base + "/clip.mp4", 3))
        shares.reset();
}

// The service stops first because its conversions need the loop and the folders. The explicit
// resets then end the loop before the folders go; the members' own destruction would run the other
// way round.
ServiceConversions::~ServiceConversions()
{
    try
    {
        ConversionService::instance().shutdown();
    }
    catch (const Poco::Exception&)
    {
        // Released already at exit.
    }
    loop.reset();
    shares.reset();
}

void ServiceConversions::stopAll()
{
    ConversionService& conversion = ConversionService::instance();
    // A queued order can become the current one between the snapshot and the stops, so the passes
    // repeat until a snapshot shows neither.
    for (;;)
    {
        const ConversionService::ConversionState state = conversion.getState();
        if (state.currentItem.isEmpty() && state.queue.isEmpty())
            break;
        if (!state.currentItem.isEmpty())
            conversion.stopConversion(state.currentItem.targetItemId, false);
        for (const ConversionService::ConversionItem& item : state.queue)
            conversion.stopConversion(item.targetItemId, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    conversion.resumeConversion();
}

ItemId ServiceConversions::order()
{
    // A new number for each order gives a new item id and hash: "clip 1.mp4", then "clip 2.mp4". A
    // repeated order could be answered with an already finished file instead of a conversion.
    const std::string name = "clip " + std::to_string(++orders) + ".mp4";
    Poco::File(shares->base + "/clip.mp4").copyTo(shares->movies + "/" + name);
    const ConversionService::InitConversionResult result =
        ConversionService::instance().initConversion(conversionOrder(name));
    if (!result.errorMessage.isEmpty())
        throw std::runtime_error("the order was refused: " + result.errorMessage.str());
    return result.targetItemId;
}

void ServiceConversions::hold()
{
    blocker = order();
    ConversionService::instance().pauseConversion();
    // The order is taken up by the worker in its own time, so being current has to be waited for.
    if (!TestSupport::waitFor([&] { return ConversionService::instance().isConverting(blocker); }))
        throw std::runtime_error("the conversion in front did not start");
}

// Needs a hold() before it, which sets the blocker. The service stays paused, and next has to be
// the order directly behind the blocker.
void ServiceConversions::release(const ItemId& next)
{
    ConversionService::instance().stopConversion(blocker, false);
    if (!TestSupport::waitFor([&] { return ConversionService::instance().isConverting(next); }))
        throw std::runtime_error("the next conversion did not become the current one");
}

void ServiceConversions::startAndPause(const std::string& path)
{
    ConversionService::instance().resumeConversion();
    TestSupport::waitFor([&] {
        Poco::File file(path);
        // Existence is asked first because Poco's getSize() throws for a missing file.
        return file.exists() && file.getSize() > 0;
    });
    ConversionService::instance().pauseConversion();
}

} // namespace Ombrik::Talveen::Testing
