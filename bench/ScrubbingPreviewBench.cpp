// Latency from the last SET_POSITION of a burst to the preview of that position, over the
// session protocol on 127.0.0.1 without login (each preview acknowledged as it arrives), beside
// "ffmpeg -ss T -i F -frames:v 1 -vf scale=250:-2" of the same frame in the same run. Bursts
// of ten positions 10 ms apart; median and 95th percentile of interleaved rounds.

#include "KorvellinkTestClient.h"

#include "Server/Core/Korvellink/HTTPServerImpl.h"
#include "Server/Core/KorvellinkSecurity/KorvellinkSecurityHandler.h"
#include "Server/Core/Library/FileSystemLoader.h"
#include "Server/Core/Model/FileSystemShare.h"
#include "Server/Core/Network/HTTPServer.h"
#include "Server/Core/Network/ShareManager.h"
#include "Server/Core/Playback/ScrubbingPreviewDelegate.h"
#include "Server/Foundation/Bookmark.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/GStreamerStartup.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/RunLoopForTests.h"

#include <Poco/File.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/TemporaryFile.h>
#include <Poco/ThreadPool.h>

#include <glib.h>
#include <gst/gst.h>
#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Ombrik;
using namespace Ombrik::Talveen::Model;
using Foundation::AutoPtr;
using Foundation::String;

namespace {

// main counts rounds from 0 to this number inclusive and drops the first, so 22 bursts give 21
// values. With an odd count the median is a value that was really measured.
constexpr int kRounds = 21;
constexpr int kBurst = 10;

double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Nearest-rank percentile, so the result is one of the measured values and not an interpolation.
// It sorts its own copy, which leaves the caller's vector in round order. It needs at least one
// value, which main ensures by printing only after every round has succeeded.
double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    // The rank counts from 1, hence the final minus one. With 21 values, p = 0.5 gives ceil(10.5)
    // - 1 = 10, the middle one, and p = 0.95 gives ceil(19.95) - 1 = 19, the second slowest.
    const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(std::ceil(p * values.size())) - 1);
    return values[at];
}

// Times a whole ffmpeg process, so starting the shell and the program is part of the figure. The
// file name goes to the shell in single quotes and must not contain one itself. A failure ends the
// benchmark at once, without main's shutdown steps.
double ffmpegMs(const std::string& file, double at)
{
    const std::string command = "ffmpeg -v error -ss " + std::to_string(at) + " -i '" + file +
                                "' -frames:v 1 -vf scale=250:-2 -f image2pipe - > /dev/null";
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg failed\n");
        std::exit(1);
    }
    return msSince(start);
}

std::string compact(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// The parser's result and error text are not passed on. Text without a JSON value leaves a null
// value, whose "type" reads as an empty string, so burstMs passes over such a message.
Json::Value parsed(const std::string& text)
{
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    return value;
}

// Sends a burst ending at last and waits for the preview of last, acknowledging every preview;
// the milliseconds from the last SET_POSITION to that preview, or -1.
double burstMs(KorvellinkTestClient& client, const std::string& itemId, double last, int round)
{
    auto send = [&](double position) {
        Json::Value body(Json::objectValue);
        body["type"] = "SET_POSITION";
        body["itemId"] = itemId;
        body["position"] = position;
        KorvellinkTestClient::Message message;
        message.id = "set-" + std::to_string(round) + "-" + std::to_string(position);
        message.serviceUrn = Talveen::Network::KorvellinkSecurityHandler::scrubbingPreviewUrn().str();
        message.bodyText = compact(body);
        client.send(message);
    };
    for (int i = 0; i < kBurst - 1; ++i) {
        // The lead-in positions stay inside the 20 s film and well away from last, so that none of
        // their previews can pass for the awaited one. For last = 1 they run from 8.00 to 10.96;
        // for last = 18 they wrap round and run from 6.00 to 8.96.
        send(std::fmod(last + 7 + i * 0.37, 19.0));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The clock starts before the last message is built, so its JSON and its sending are counted,
    // but the pauses of the burst are not.
    const auto start = std::chrono::steady_clock::now();
    send(last);
    KorvellinkTestClient::Message received;
    // The test of the elapsed time ends the wait even when other messages keep arriving, which the
    // limit on a single receive would not do.
    while (msSince(start) < 20000 && client.receive(received, 20000)) {
        const Json::Value body = parsed(received.bodyText);
        if (body["type"].asString() != "SCRUBBING_PREVIEW")
            continue;
        const double shown = body["timestamp"].asDouble();
        // Taken before the acknowledgement is built and sent, so that this work stays out of the
        // measured time.
        const double elapsed = msSince(start);
        Json::Value ack(Json::objectValue);
        ack["type"] = "ACKNOWLEDGEMENT";
        ack["messageId"] = received.id;
        KorvellinkTestClient::Message reply;
        reply.id = "ack-" + received.id;
        reply.serviceUrn = received.serviceUrn;
        reply.bodyText = compact(ack);
        client.send(reply);
        // The tolerance is a little more than one frame at 25 frames a second (0.04 s) and far
        // below the 1 s between key frames, so a neighbouring key frame is not accepted. The test
        // comes after the acknowledgement, so the awaited preview is acknowledged too before the
        // next round begins.
        if (std::abs(shown - last) < 0.05)
            return elapsed;
    }
    return -1;
}

} // namespace

// Server and client share this process: the GLib main loop has a thread of its own, the server's
// handlers run on the pool, and this thread plays the client. The share, the loader and both
// handlers are registered before the server starts, so the first request finds them in place.
int main(int argc, char** argv)
{
    std::filesystem::create_directories(TestSupport::processHome() + "/.local/share/MyrtaskServer");
    gst_init(&argc, &argv);
    Talveen::Transcoding::registerStaticPluginTable();
    TestSupport::ensureRunLoop();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The loop needs its own thread because this one blocks while it waits for previews and for
    // ffmpeg.
    std::thread loopThread([loop] { g_main_loop_run(loop); });

    // tempName only produces a name; the folder exists once the next line has created it.
    const std::string folder = Poco::TemporaryFile::tempName();
    Poco::File(folder).createDirectories();
    const std::string file = folder + "/film.mp4";
    // 20 s of 720p with a key frame every second, so that key-frame seeks land on whole seconds.
    const std::string encode = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25:duration=20 "
                               "-c:v libx264 -preset veryfast -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p '" +
                               file + "'";
    if (std::system(encode.c_str()) != 0)
        return 1;
    // The share's first argument, "bench", is the name makeItemId is given below; the two must
    // agree for the item to be found.
    ShareManager::instance().addShare(AutoPtr<Share>(new FileSystemShare(
        String("bench"), String("Bench"), String(folder),
        Foundation::Bookmark::fromPath(String(folder + "/"), String(folder)), {}, true)));
    ItemLoader::registerLoader(new FileSystemLoader);

    Korvellink::ServerInfo info;
    std::unique_ptr<Korvellink::HTTPServerImpl> korvel(Korvellink::HTTPServerImpl::create(info, "/korvel-link"));
    Talveen::Network::KorvellinkSecurityHandler::install(*korvel);
    Talveen::Transcoding::ScrubbingPreviewDelegate::install(*korvel);
    Poco::Net::ServerSocket listening;
    // Port 0 lets the system pick a free port, which the client then reads back from the socket.
    listening.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    listening.listen(4);
    Poco::ThreadPool pool(1, 4, 60);
    Poco::SharedPtr<Talveen::Network::HTTPRequestHandlerFactory> factory(korvel->createRequestHandlerFactory());
    auto http = std::make_unique<Talveen::Network::HTTPServer>(factory, pool, listening, new Poco::Net::HTTPServerParams,
                                                              Foundation::Callback<void>());
    http->start();

    int status = 0;
    {
        // The client lives in a block of its own, so it is gone before the server is taken down.
        KorvellinkTestClient client;
        client.connect(listening.address().port());
        client.sendHeader();
        client.sendHello();
        KorvellinkTestClient::Message hello;
        // Takes the answer to the hello off the connection before the first burst starts reading.
        client.receive(hello);

        const std::string itemId = FileSystemLoader::makeItemId(String("bench"), String("film.mp4")).serialize().str();
        std::vector<double> ours, theirs;
        for (int round = 0; round <= kRounds; ++round) {
            // Whole seconds from 1 to 18, where the key frames are. As 7 and 18 share no factor,
            // 18 rounds in a row visit each second once: 1, 8, 15, 4 and so on, so neighbouring
            // rounds ask for distant places.
            const double at = 1 + (round * 7) % 18;
            const double preview = burstMs(client, itemId, at, round);
            const double ffmpeg = ffmpegMs(file, at);
            // Leaves the loop instead of returning, so the shutdown below still runs; the status
            // then suppresses the figures and becomes the exit code.
            if (preview < 0) {
                std::fprintf(stderr, "no preview of %.0f s\n", at);
                status = 1;
                break;
            }
            // The first round builds the pipeline and is not counted.
            if (round > 0) {
                ours.push_back(preview);
                theirs.push_back(ffmpeg);
            }
        }
        if (status == 0) {
            std::printf("scrubbing preview, last SET_POSITION of a burst of %d to its preview (720p, 250 px, q75): "
                        "median %.1f ms, p95 %.1f ms\n",
                        kBurst, percentile(ours, 0.5), percentile(ours, 0.95));
            std::printf("baseline ffmpeg -ss T -i F -frames:v 1 -vf scale=250:-2 of the same frames:              "
                        "median %.1f ms, p95 %.1f ms\n",
                        percentile(theirs, 0.5), percentile(theirs, 0.95));
            std::printf("ratio of medians preview / ffmpeg: %.2f\n", percentile(ours, 0.5) / percentile(theirs, 0.5));
        }
    }
    // Sessions are cut and the server stopped first, then the pool is joined, so that no handler
    // thread is still running when korvel is destroyed.
    korvel->disconnectAllSessions();
    http->stopAll(true);
    http.reset();
    pool.joinAll();
    korvel.reset();
    // Generators are destroyed on executor threads once the main loop has answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The loop may be released only after its thread has returned from running it, hence quit,
    // join and unref in this order.
    g_main_loop_quit(loop);
    loopThread.join();
    g_main_loop_unref(loop);
    Foundation::RunLoop::shutdown();
    ShareManager::instance().clear();
    Poco::File(folder).remove(true);
    return status;
}
