// Orders queued on the conversion service, on the real order checks, history database and
// manager state: the cost of one accepted order (checks, naming, size estimate, history look-up
// and the publication of the four "ConversionState" items) while the queue grows to 250, 500,
// 1000 and 2000 orders, beside the same orders accepted into a queue that is emptied after each
// one (the same work at a queue of one). Near-linear publishing keeps the two per-order figures
// together at every length. Then, at 1000 queued orders: the size of the "ConversionState" item,
// one more order with its publication and one republication of an unchanged queue (the worker's
// once-a-second pace), each beside the same at a queue of one. Media information comes from a
// fixed record: analysing thousands of files measures the analyzer, not the queue.
// Interleaved rounds, medians of 5.
#include "Server/Core/Conversion/ConversionHistory.h"
#include "Server/Core/Conversion/ConversionItem.h"
#include "Server/Core/Conversion/ConversionRequest.h"
#include "Server/Core/Conversion/ConversionService.h"
#include "Server/Core/Conversion/ConversionServiceImpl.h"
#include "Server/Core/Conversion/ConversionState.h"
#include "Server/Core/Library/FileSystemLoader.h"
#include "Server/Core/Library/ItemLoader.h"
#include "Server/Core/Model/FileSystemShare.h"
#include "Server/Core/Model/MediaInfoKeys.h"
#include "Server/Core/Network/ShareManager.h"
#include "Server/Core/State/ManagerState.h"
#include "Server/Foundation/CompactJsonWriter.h"
#include "tests/support/ProcessHome.h"

#include <Poco/File.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace Ombrik;
using Foundation::AutoPtr;
using Foundation::String;
using Talveen::Model::ConversionService;
using Talveen::Model::ConversionServiceImpl;
using Talveen::Model::FileSystemLoader;
using Talveen::Model::ItemId;
using Talveen::Model::MediaInfo;
using Talveen::Model::Value;
namespace Keys = Talveen::Model::MediaInfoKeys;
using Request = ConversionService::ConversionRequest;

namespace {

constexpr int kRounds = 5;
constexpr int kLongest = 2000;
constexpr int kMeasured = 1000;

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double microsecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

AutoPtr<MediaInfo> fixedMedia()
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
    audio->setProperty(Keys::MimeType, Value("audio/mpeg"));
    audio->setProperty(Keys::AverageBitrate, Value(192000));
    info->addStream(audio);
    return info;
}

Request order(int index)
{
    Request request;
    request.itemId = FileSystemLoader::makeItemId("Movies", String("movie" + std::to_string(index) + ".avi"));
    request.resourceHash = String("hash-" + std::to_string(index));
    request.clientId = "bench";
    request.videoStreamName = "video_0";
    request.audioStreamName = "audio_0";
    request.videoProfile = "2000";
    request.audioProfile = "128";
    request.subtitleScaleAdjustment = 1.0f;
    return request;
}

std::unique_ptr<ConversionServiceImpl> makeService()
{
    // The items of the previous service go before the timing starts.
    for (const char* name : {"ConversionState", "ConversionState.state", "ConversionState.queue", "ConversionState.finished"})
        Talveen::Model::ManagerState::instance().setItem(String(name), Json::Value(), false);
    // No worker: the orders stay queued, as behind a long-running conversion.
    auto service = std::make_unique<ConversionServiceImpl>(false);
    const AutoPtr<MediaInfo> media = fixedMedia();
    service->setMediaInfoSource([media](const String&, bool) { return media; });
    return service;
}

void accept(ConversionServiceImpl& service, int index)
{
    const ConversionService::InitConversionResult result = service.initConversion(order(index));
    if (!result.errorMessage.isEmpty())
    {
        std::fprintf(stderr, "order %d refused: %s\n", index, result.errorMessage.c_str());
        std::exit(1);
    }
}

// Microseconds per order while the queue grows to count.
double growingQueue(int count)
{
    const auto service = makeService();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i)
        accept(*service, i);
    return microsecondsSince(start) / count;
}

// Microseconds per order when each order is taken off the queue again at once.
double queueOfOne(int count)
{
    const auto service = makeService();
    double total = 0;
    for (int i = 0; i < count; ++i)
    {
        const auto start = Clock::now();
        accept(*service, i);
        total += microsecondsSince(start);
        service->stopConversion(service->getState().queue->front().targetItemId, false);
    }
    return total / count;
}

struct AtLength
{
    double oneMore = 0;
    double republish = 0;
    std::size_t bytes = 0;
};

// One more order and one republication with queued orders already waiting.
AtLength atLength(int queued)
{
    const auto service = makeService();
    for (int i = 0; i < queued; ++i)
        accept(*service, i);
    AtLength figures;
    auto start = Clock::now();
    accept(*service, queued);
    figures.oneMore = microsecondsSince(start);
    start = Clock::now();
    service->publishState(false);
    figures.republish = microsecondsSince(start);
    Talveen::Model::ManagerState& state = Talveen::Model::ManagerState::instance();
    Poco::Mutex::ScopedLock guard(state.mutex);
    figures.bytes = Foundation::CompactJsonWriter::write(
                        state.items.get(String("ConversionState"), Talveen::Model::ManagerState::ValueEntry()).value)
                        .str()
                        .size();
    return figures;
}

void addShare(const std::string& id, const std::string& path)
{
    Talveen::Model::ShareManager::instance().addShare(AutoPtr<Talveen::Model::Share>(new Talveen::Model::FileSystemShare(
        String(id), String(id), String(path), Foundation::Bookmark::fromPath(String(path + "/"), String(path)),
        Foundation::Set<String>(), true)));
}

} // namespace

int main()
{
    const std::string home = TestSupport::processHome();
    if (home.empty())
        return 1;
    Talveen::Model::ItemLoader::registerLoader(new FileSystemLoader);
    const std::string movies = home + "/movies";
    const std::string converted = home + "/converted";
    Poco::File(movies).createDirectories();
    Poco::File(converted).createDirectories();
    for (int i = 0; i <= kLongest; ++i)
        std::ofstream(movies + "/movie" + std::to_string(i) + ".avi") << "source";
    addShare("Movies", movies);
    addShare(ConversionService::getConvertedFilesShareName().str(), converted);

    const std::vector<int> lengths = {250, 500, 1000, kLongest};
    std::vector<std::vector<double>> growing(lengths.size()), single(lengths.size());
    std::vector<double> oneMore, oneMoreBase, republish, republishBase;
    std::size_t bytes = 0, bytesBase = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        for (std::size_t i = 0; i < lengths.size(); ++i)
        {
            single[i].push_back(queueOfOne(lengths[i]));
            growing[i].push_back(growingQueue(lengths[i]));
        }
        const AtLength base = atLength(0);
        const AtLength measured = atLength(kMeasured);
        oneMoreBase.push_back(base.oneMore);
        oneMore.push_back(measured.oneMore);
        republishBase.push_back(base.republish);
        republish.push_back(measured.republish);
        bytesBase = base.bytes;
        bytes = measured.bytes;
    }

    std::printf("Conversion queue: accepted orders, medians of %d interleaved rounds\n", kRounds);
    std::printf("%-8s %28s %28s %8s\n", "orders", "per order, growing queue", "baseline: queue of one", "ratio");
    for (std::size_t i = 0; i < lengths.size(); ++i)
    {
        const double g = median(growing[i]), s = median(single[i]);
        std::printf("%-8d %25.1f us %25.1f us %8.2f\n", lengths[i], g, s, g / s);
    }
    std::printf("At %d queued orders beside an empty queue:\n", kMeasured);
    std::printf("  \"ConversionState\" item: %zu bytes (baseline %zu bytes)\n", bytes, bytesBase);
    std::printf("  one more order with its publication: %.1f us (baseline %.1f us)\n", median(oneMore), median(oneMoreBase));
    std::printf("  one republication of the unchanged queue: %.1f us (baseline %.1f us)\n", median(republish),
                median(republishBase));
    return 0;
}
