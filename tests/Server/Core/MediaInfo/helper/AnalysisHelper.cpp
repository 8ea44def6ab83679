// Asks the media-information service for one file, as the server would, and prints the
// parsing errors of the answer, one a line. By default with an analyzer that never finishes:
// a process killed during the analysis leaves it in the crash record. With "--real", the
// GStreamer analyzer with a GLib main loop on the default context, which its bus watch needs.
#include "../AnalyzerLifetimes.h"

#include "Server/Core/MediaInfo/MediaInfoService.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/GStreamerStartup.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/WaitFor.h"

#include <glib.h>
#include <gst/gst.h>

#include <cstring>
#include <iostream>
#include <thread>

using namespace Ombrik;
using Foundation::AutoPtr;

namespace {

class EndlessAnalyzer : public Talveen::Transcoding::MediaAnalyzer
{
public:
    Foundation::Future<Result> analyze(double, int) override { return future; }
    void finishAudioBufferCounting() override {}
    void cancel() override {}
    void setLoggingGroup(const Talveen::Logging::LoggingContext&) override {}

private:
    Foundation::Future<Result> future;
};

} // namespace

int main(int argc, char** argv)
{
    const bool real = argc == 3 && std::strcmp(argv[1], "--real") == 0;
    if (argc != 2 && !real)
        return 2;
    const char* path = argv[argc - 1];
    TestSupport::ensureRunLoop();
    GMainLoop* loop = nullptr;
    std::thread loopThread;
    if (real)
    {
        gst_init(nullptr, nullptr);
        Talveen::Transcoding::registerStaticPluginTable();
        loop = g_main_loop_new(nullptr, FALSE);
        loopThread = std::thread([loop] { g_main_loop_run(loop); });
        TestSupport::waitFor([loop] { return g_main_loop_is_running(loop) != FALSE; });
    }
    {
        Talveen::Model::MediaInfoService service;
        Talveen::Model::MediaInfoCreator::Limits limits;
        limits.firstPass = 60000;
        if (real)
        {
            limits.finishCounting = 30000;
            limits.thumbnailPass = 60000;
            service.creator().setAnalyzerFactory(MediaInfoTests::AnalyzerLifetimes::instance().factory());
        }
        else
        {
            service.creator().setAnalyzerFactory([](const Foundation::String&) {
                return AutoPtr<Talveen::Transcoding::MediaAnalyzer>(new EndlessAnalyzer);
            });
        }
        service.creator().setLimits(limits);
        AutoPtr<Talveen::Model::MediaInfo> info = service.getMediaInfo(path, true);
        if (info)
            for (const Foundation::String& error : info->getParsingErrors())
                std::cout << error.str() << "\n";
    }
    if (loop)
    {
        MediaInfoTests::AnalyzerLifetimes::instance().waitUntilAllDestroyed();
        g_main_loop_quit(loop);
        loopThread.join();
        g_main_loop_unref(loop);
    }
    return 0;
}
