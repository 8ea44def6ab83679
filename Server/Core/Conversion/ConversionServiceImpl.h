#pragma once

#include "Server/Core/Conversion/ConversionItem.h"
#include "Server/Core/Conversion/ConversionRequest.h"
#include "Server/Core/Conversion/ConversionService.h"
#include "Server/Core/Conversion/ConversionState.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Model/MediaInfo.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/List.h"

#include <Poco/Condition.h>
#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/Timestamp.h>
#include <Poco/UUIDGenerator.h>

#include <functional>

namespace Ombrik::Talveen::Transcoding {
class GstOfflineTranscoder;
}

namespace Ombrik::Talveen::Model {

// The queue, the worker and the state of the conversion service. One service lock guards
// everything; media information is fetched without it. The worker runs on one thread of the
// process-wide executor from the first accepted order until shutdown.
class ConversionServiceImpl
{
public:
    OMBRIK_DECLARE_LOGGER_WITH_CONTEXT();
    Logging::LoggingContext loggingContext() const { return Logging::LoggingContext("offline"); }

    using ConversionItem = ConversionService::ConversionItem;
    using ConversionRequest = ConversionService::ConversionRequest;
    using ConversionState = ConversionService::ConversionState;
    using InitConversionResult = ConversionService::InitConversionResult;

    // How long shutdown waits for the worker, before and after stopping the transcoder.
    static constexpr long kShutdownWaitMilliseconds = 10000;

    // The media information of a file for a conversion; analyse allows an analysis.
    using MediaInfoSource = std::function<Foundation::AutoPtr<MediaInfo>(const Foundation::String& path, bool analyse)>;

    // Without withWorker (tests of the orders and the queue) nothing takes orders off the queue.
    explicit ConversionServiceImpl(bool withWorker = true);
    // shutdown when it has not run.
    ~ConversionServiceImpl();
    ConversionServiceImpl(const ConversionServiceImpl&) = delete;
    ConversionServiceImpl& operator=(const ConversionServiceImpl&) = delete;

    InitConversionResult initConversion(const ConversionRequest& request);
    ConversionState getState();
    bool isConverting(const ItemId& targetItemId);
    bool isQueued(const ItemId& targetItemId);
    void stopConversion(const ItemId& targetItemId, bool keep);
    void pauseConversion();
    void resumeConversion();
    void reorderConversionQueue(const Foundation::List<ItemId>& targetItemIds);
    // Stops the worker; true when it left its loop in time.
    bool shutdown();

    // The order checks, with the service lock held.
    InitConversionResult validateRequest(const ConversionRequest& request, Foundation::String& sourcePath);
    bool findInHistory(const ConversionRequest& request, ItemId& targetItemId);
    Foundation::String makeTargetFileName(const Foundation::String& sourcePath);
    bool isTargetNameFree(const Foundation::String& fileName);
    static ItemId targetItemIdForName(const Foundation::String& fileName);
    static bool canWriteTarget(const ItemId& targetItemId);
    std::int64_t estimateTargetFileSize(const ConversionRequest& request, const Foundation::String& sourcePath);

    // The JSON of the published "ConversionState" (tag left out).
    Json::Value stateJson();

    // Tests: where media information comes from (by default the media-information service).
    void setMediaInfoSource(const MediaInfoSource& source);

private:
    // Entered on the executor; runs until shutdown.
    void loop();
    // One pass of the worker; false once shutdown was asked.
    bool loopOnce();
    std::int64_t publishState(bool withTag);
    void startNextConversion();
    void startConversion(const ConversionItem& item);
    void onConversionFinished(ConversionItem& item);
    void startWorker();
    static void deleteFileWhenGone(const Foundation::AutoPtr<Transcoding::GstOfflineTranscoder>& transcoder,
                                   const Foundation::String& path);

    bool stateChanged = true;
    Poco::Mutex mutex;
    Poco::Condition condition;
    ConversionItem currentItem;
    Foundation::AutoPtr<Transcoding::GstOfflineTranscoder> transcoder;
    bool paused = false;
    Poco::Timestamp startTime;
    Poco::Timestamp pauseTime;
    Foundation::List<ConversionItem> queue;
    Foundation::List<ConversionItem> finished;
    bool shutdownRequested = false;
    bool withWorker;
    bool workerStarted = false;
    bool shutDown = false;
    // The current item is being started: its media information is fetched without the lock.
    bool starting = false;
    Poco::Event workerDone{Poco::Event::EVENT_MANUALRESET};
    Poco::UUIDGenerator tags;
    MediaInfoSource mediaInfoSource;
};

} // namespace Ombrik::Talveen::Model
