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
#include <map>
#include <memory>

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

    // Publishes the four "ConversionState" items and returns the version of the last; the worker
    // calls it after each change and once a second while a conversion runs.
    std::int64_t publishState(bool withTag);

private:
    // What of a list the published arrays hold. Orders are appended one at a time, so an
    // accepted order adds its item to the arrays in place; any other change (an order taken
    // off, stopped or moved) rebuilds them. A publication thus costs the change, not the list.
    struct PublishedList
    {
        // Items of the list in the arrays, valid while reordered is false.
        std::size_t count = 0;
        bool reordered = true;
        // One rebuild serves both arrays of a publication.
        std::unique_ptr<Json::Value> rebuilt;
        // Brings array up to items; whether it changed.
        bool update(Json::Value& array, const Foundation::List<ConversionItem>& items);
        void markPublished(const Foundation::List<ConversionItem>& items);
    };

    // Keeps the counts below as an item joins (1) or leaves (-1) the queue.
    void countQueued(const ConversionItem& item, int change);
    // Everything but the lists, with the lock held.
    void readState(ConversionState& state);
    // The members of "ConversionState.state" without the tag.
    static Json::Value stateObject(const ConversionState& state);
    // Entered on the executor; runs until shutdown.
    void loop();
    // One pass of the worker; false once shutdown was asked.
    bool loopOnce();
    void startNextConversion();
    void startConversion(const ConversionItem& item);
    void onConversionFinished(ConversionItem& item);
    void startWorker();
    static void deleteFileWhenGone(const Foundation::AutoPtr<Transcoding::GstOfflineTranscoder>& transcoder,
                                   const Foundation::String& path);
    // After the worker: ends the running transcoder and every one stopped before that may
    // still run, so that no pipeline outlives the service.
    bool endTranscoders();

    bool stateChanged = true;
    Poco::Mutex mutex;
    Poco::Condition condition;
    ConversionItem currentItem;
    Foundation::AutoPtr<Transcoding::GstOfflineTranscoder> transcoder;
    // Transcoders stopped and let go that may not have ended yet.
    Foundation::List<Foundation::AutoPtr<Transcoding::GstOfflineTranscoder>> stopped;
    bool paused = false;
    Poco::Timestamp startTime;
    Poco::Timestamp pauseTime;
    Foundation::List<ConversionItem> queue;
    Foundation::List<ConversionItem> finished;
    // How many queued orders have each target and each source: an order's checks look
    // these up instead of walking a long queue.
    std::map<ItemId, int> queuedTargets;
    std::map<ItemId, int> queuedSources;
    PublishedList queueJson;
    PublishedList finishedJson;
    bool shutdownRequested = false;
    bool withWorker;
    bool workerStarted = false;
    bool shutDown = false;
    // The current item is being started: its media information is fetched without the lock.
    bool starting = false;
    Poco::Event workerDone{Poco::Event::EVENT_MANUALRESET};
    Poco::Timestamp lastPublished;
    // A little under the worker's wait of a second, so that a timed-out wait republishes.
    static constexpr Poco::Timestamp::TimeDiff kRepublishMicroseconds = 900000;
    Poco::UUIDGenerator tags;
    MediaInfoSource mediaInfoSource;
};

} // namespace Ombrik::Talveen::Model
