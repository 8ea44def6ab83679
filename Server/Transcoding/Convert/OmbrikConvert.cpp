// ombrik-convert: one offline conversion as the conversion service runs it. Analyses the
// source, converts it into an MP4 file and prints one progress line a second, then "done"
// (exit status 0) or the error (exit status 1, no file left behind).
//
//   ombrik-convert SOURCE TARGET.mp4 [VIDEO-PROFILE AUDIO-PROFILE] [--keep-video] [--keep-audio]

#include "External/Common/Logging.h"
#include "Server/Core/Conversion/ConversionRequest.h"
#include "Server/Core/Settings/PathManager.h"
#include "Server/Subtitles/SubtitleFileFinder.h"
#include "Server/Transcoding/GStreamerStartup.h"
#include "Server/Transcoding/GstOfflineTranscoder.h"
#include "Server/Transcoding/Image.h"
#include "Server/Transcoding/MediaAnalyzer.h"
#include "Server/Transcoding/OfflineTopology.h"
#include "Server/Transcoding/Plugins/External/Vorkast.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Model::ConversionService;
using Ombrik::Talveen::Model::MediaInfo;
using Ombrik::Talveen::Transcoding::GstOfflineTranscoder;
using Ombrik::Talveen::Transcoding::MediaAnalyzer;

constexpr long kAnalysisMilliseconds = 30000;
constexpr long kFinishCountingMilliseconds = 1500;
// How long the pipeline's stop on the executor may take; a loaded machine takes seconds.
constexpr auto kTeardownWait = std::chrono::seconds(60);

// Keeps the text of the pipeline error, which the transcoder only logs.
class ReportingTranscoder : public GstOfflineTranscoder
{
public:
    ReportingTranscoder(const AutoPtr<Ombrik::Talveen::Transcoding::Topology>& topology, const String& sourcePath,
                        const String& targetPath, const Options& options, std::shared_ptr<std::atomic<bool>> destroyed)
        : GstOfflineTranscoder(topology, sourcePath, targetPath, options), destroyed(std::move(destroyed))
    {
    }
    // Runs at the end of the clean-up on the executor, after the pipeline stopped.
    ~ReportingTranscoder() override { destroyed->store(true); }

    void onError(const String& text) override
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (error.empty())
                error = text.str();
        }
        GstOfflineTranscoder::onError(text);
    }
    std::string errorText()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return error;
    }

private:
    std::shared_ptr<std::atomic<bool>> destroyed;
    std::mutex mutex;
    std::string error;
};

// The bus watches of the pipelines run on the default context, as on the server thread.
class MainLoop
{
public:
    MainLoop() : loop(g_main_loop_new(nullptr, FALSE)), thread([this] { g_main_loop_run(loop); }) {}
    ~MainLoop()
    {
        while (!g_main_loop_is_running(loop))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_main_loop_quit(loop);
        thread.join();
        g_main_loop_unref(loop);
    }

private:
    GMainLoop* loop;
    std::thread thread;
};

AutoPtr<MediaInfo> analyse(const String& path)
{
    AutoPtr<MediaAnalyzer> analyzer =
        MediaAnalyzer::create(path, false, true, Ombrik::Talveen::Transcoding::kImageFormatBGRx);
    if (!analyzer)
        return nullptr;
    analyzer->setLoggingGroup(Ombrik::Talveen::Logging::LoggingContext("analyze"));
    Ombrik::Foundation::Future<MediaAnalyzer::Result> future = analyzer->analyze(0.0, MediaAnalyzer::eBitrateQuick);
    future.tryWait(kAnalysisMilliseconds);
    analyzer->finishAudioBufferCounting();
    future.tryWait(kFinishCountingMilliseconds);
    AutoPtr<MediaInfo> mediaInfo;
    if (future.isDone() && !future.isCancelled() && future.errorMessage().isEmpty())
        mediaInfo = future.result().mediaInfo;
    analyzer->cancel();
    return mediaInfo ? mediaInfo->clone() : nullptr;
}

String firstStreamName(const MediaInfo& mediaInfo, int type)
{
    const MediaInfo::StreamVector streams = mediaInfo.getStreams(type);
    return streams->empty() ? String() : (*streams)[0]->getName();
}

int usage(const char* program)
{
    std::fprintf(stderr,
                 "Usage: %s SOURCE TARGET.mp4 [VIDEO-PROFILE AUDIO-PROFILE] [--keep-video] [--keep-audio] [--external-subtitles]\n",
                 program);
    return 1;
}

int convert(const String& sourcePath, const String& targetPath, ConversionService::ConversionRequest request)
{
    const AutoPtr<MediaInfo> mediaInfo = analyse(sourcePath);
    if (!mediaInfo || !mediaInfo->getParsingErrors()->empty())
    {
        std::printf("error: Could not get media info for file %s\n", sourcePath.c_str());
        return 1;
    }
    const String missing = mediaInfo->getMissingCodecMessage(Ombrik::Foundation::Set<String>());
    if (!missing.isEmpty())
    {
        std::printf("error: %s\n", missing.c_str());
        return 1;
    }
    request.videoStreamName = firstStreamName(*mediaInfo, MediaInfo::eVideoStream);
    request.audioStreamName = firstStreamName(*mediaInfo, MediaInfo::eAudioStream);

    AutoPtr<ReportingTranscoder> transcoder;
    const auto destroyed = std::make_shared<std::atomic<bool>>(false);
    try
    {
        const GstOfflineTranscoder::Options options =
            Ombrik::Talveen::Transcoding::offlineTranscoderOptions(request, mediaInfo);
        transcoder = new ReportingTranscoder(Ombrik::Talveen::Transcoding::createOfflineTopology(request, mediaInfo, sourcePath),
                                             sourcePath, targetPath, options, destroyed);
    }
    catch (const Poco::Exception& e)
    {
        std::printf("error: %s\n", e.displayText().c_str());
        return 1;
    }
    transcoder->setLoggingGroup(GstOfflineTranscoder::nextLoggingGroup());
    transcoder->start();
    const auto started = std::chrono::steady_clock::now();
    auto next = started;
    while (!transcoder->isFinished())
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (std::chrono::steady_clock::now() < next)
            continue;
        next += std::chrono::seconds(1);
        std::printf("progress %.3f\n", transcoder->getProgress());
        std::fflush(stdout);
    }
    const bool failed = transcoder->hasError();
    const std::string error = transcoder->errorText();

    // The last reference goes: the pipeline stops and the file is closed on the executor. A
    // weak reference expires when that clean-up starts, not when it ends: the destructor tells.
    transcoder = nullptr;
    const auto waitedFor = std::chrono::steady_clock::now() + kTeardownWait;
    while (!destroyed->load() && std::chrono::steady_clock::now() < waitedFor)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool tornDown = destroyed->load();

    int status = 0;
    if (failed)
    {
        try
        {
            Poco::File(targetPath.str()).remove();
        }
        catch (const Poco::Exception&)
        {
        }
        std::printf("error: %s\n", error.empty() ? "the conversion failed" : error.c_str());
        status = 1;
    }
    else
        std::printf("done\n");
    if (!tornDown)
    {
        // The executor is still inside the pipeline, which uses the encoder client and the
        // process's statics: neither may be destroyed under it, so the process ends here.
        std::fprintf(stderr, "The pipeline did not stop in time; exiting without tear-down\n");
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    std::vector<std::string> positional;
    ConversionService::ConversionRequest request;
    request.videoProfile = "2000";
    request.audioProfile = "128";
    request.subtitleScaleAdjustment = 1.0f;
    bool externalSubtitles = false;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--keep-video") == 0)
            request.keepVideo = true;
        else if (std::strcmp(argv[i], "--keep-audio") == 0)
            request.keepAudio = true;
        else if (std::strcmp(argv[i], "--external-subtitles") == 0)
            externalSubtitles = true;
        else if (argv[i][0] == '-' && argv[i][1] == '-')
            return usage(argv[0]);
        else
            positional.push_back(argv[i]);
    }
    if (positional.size() != 2 && positional.size() != 4)
        return usage(argv[0]);
    if (positional.size() == 4)
    {
        request.videoProfile = String(positional[2]);
        request.audioProfile = String(positional[3]);
    }

    // The encoder link logs where the server's does: "encoding-client.log" in the Logs folder.
    try
    {
        Ombrik::Talveen::External::setupLogging(
            Ombrik::Talveen::PathManager::instance()
                .getFilePath(Ombrik::Talveen::PathManager::eLogsFolder, "encoding-client.log", true)
                .str());
    }
    catch (const Poco::Exception& e)
    {
        std::fprintf(stderr, "Could not open the encoder log: %s\n", e.displayText().c_str());
    }
    Ombrik::Talveen::Transcoding::registerStaticPluginTable();

    // The first subtitle file beside the source, drawn into the picture.
    if (externalSubtitles)
    {
        const auto references = Ombrik::Talveen::Subtitles::SubtitleFileFinder::instance().findSubtitleFiles(String(positional[0]));
        if (references->empty())
        {
            std::printf("error: No subtitle file beside %s\n", positional[0].c_str());
            return 1;
        }
        request.subtitleReference = *references->begin();
    }

    int status = 1;
    {
        MainLoop loop;
        status = convert(String(positional[0]), String(positional[1]), request);
    }
    Ombrik::Talveen::Transcoding::Vorkast::shutdownClient();
    return status;
}
