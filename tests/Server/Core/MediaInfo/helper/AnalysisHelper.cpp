// Asks the media-information service for one file, as the server would, with an analyzer
// that never finishes: a process killed during the analysis leaves it in the crash record.
// Prints the parsing errors of the answer, one a line.
#include "Server/Core/MediaInfo/MediaInfoService.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Foundation/RunLoop.h"
#include "tests/support/RunLoopForTests.h"

#include <iostream>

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
    if (argc != 2)
        return 2;
    TestSupport::ensureRunLoop();
    Talveen::Model::MediaInfoService service;
    service.creator().setAnalyzerFactory([](const Foundation::String&) {
        return AutoPtr<Talveen::Transcoding::MediaAnalyzer>(new EndlessAnalyzer);
    });
    Talveen::Model::MediaInfoCreator::Limits limits;
    limits.firstPass = 60000;
    service.creator().setLimits(limits);
    AutoPtr<Talveen::Model::MediaInfo> info = service.getMediaInfo(argv[1], true);
    if (info)
        for (const Foundation::String& error : info->getParsingErrors())
            std::cout << error.str() << "\n";
    return 0;
}
