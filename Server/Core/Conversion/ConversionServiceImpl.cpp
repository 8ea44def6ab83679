/*
 * Runs conversions one at a time from a queue of orders, on a worker that the first order starts.
 * initConversion checks an order, matches it against running, queued and earlier conversions,
 * gives it a free file name and queues it; loopOnce takes it, starts a transcoder, watches for its
 * end and records the result in the history. The item, lists, transcoder and flags are shared
 * under one recursive mutex, which is let go during slow media analysis, so they must be checked
 * again afterwards. Control calls change this state, set stateChanged and wake the worker, which
 * publishes it.
 */
#include "Server/Core/Conversion/ConversionServiceImpl.h"

#include "Server/Core/Conversion/ConversionHistory.h"
#include "Server/Core/Library/CheckedItemFile.h"
#include "Server/Core/Library/FileSystemLoader.h"
#include "Server/Core/Library/ItemLoader.h"
#include "Server/Core/MediaInfo/ListedSubtitleReference.h"
#include "Server/Core/MediaInfo/MediaInfoService.h"
#include "Server/Core/Model/FileResourceHash.h"
#include "Server/Core/State/ManagerState.h"
#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/DoNothingOwnershipPolicy.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Foundation/ReferenceOwnershipPolicy.h"
#include "Server/Transcoding/AudioPassthroughProfile.h"
#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Transcoding/GstOfflineTranscoder.h"
#include "Server/Transcoding/GstUtil.h"
#include "Server/Transcoding/VideoPassthroughProfile.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"

#include <Poco/File.h>
#include <Poco/Path.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Model::ConversionServiceImpl, "conversion.service")

namespace Ombrik::Talveen::Model {

using Foundation::AutoPtr;
using Foundation::String;
using Transcoding::GstOfflineTranscoder;

namespace {

// Removes a file when the transcoder that wrote it is destroyed, after its pipeline stopped.
class FileRemover : public Foundation::RefCountedObject
{
public:
    explicit FileRemover(const String& path) : path(path) {}
    // Runs while the transcoder is being destroyed, so a failed removal is swallowed: no exception
    // may leave a destructor.
    void onDeleteEvent(void*)
    {
        try
        {
            Poco::File(path.str()).remove();
        }
        catch (...)
        {
        }
    }

private:
    String path;
};

String fileNameOf(const String& path)
{
    return String(Poco::Path(path.str()).getFileName());
}

} // namespace

Json::Value ConversionService::ConversionItem::toJson() const
{
    // JSON null stands for no item, so the published currentItem is null while there is none.
    if (isEmpty())
        return Json::Value(Json::nullValue);
    Json::Value json(Json::objectValue);
    json["name"] = name.str();
    json["initRequest"] = initRequest.toJson();
    json["targetItemId"] = targetItemId.serialize().str();
    json["targetFileName"] = targetFileName.str();
    json["estimatedTargetFileSize"] = Json::Int64(estimatedTargetFileSize);
    json["actualTargetFileSize"] = Json::Int64(actualTargetFileSize);
    return json;
}

ConversionServiceImpl::ConversionServiceImpl(bool withWorker)
    : withWorker(withWorker), mediaInfoSource([](const String& path, bool analyse) -> AutoPtr<MediaInfo> {
          // The flag separates two uses: validateRequest and startConversion pass true and let the
          // mutex go for the call, while estimateTargetFileSize passes false and keeps the mutex
          // held. A replacement source has to respect the same split and answer quickly for false.
          if (!analyse)
              return MediaInfoService::instance().getMediaInfo(path, false);
          const Foundation::FileInfo file = Foundation::FileInfoProvider::instance().getFileInfo(path, 3);
          return MediaInfoService::instance().getMediaInfo(file, true, false);
      })
{
}

ConversionServiceImpl::~ConversionServiceImpl()
{
    // Returns at once after an earlier shutdown. Otherwise the worker has to end before the
    // members it uses are destroyed.
    shutdown();
}

void ConversionServiceImpl::setMediaInfoSource(const MediaInfoSource& source)
{
    // Users copy the source under this mutex before they let it go, so a replacement does not
    // disturb a call in progress.
    Poco::Mutex::ScopedLock guard(mutex);
    mediaInfoSource = source;
}

// Expects the mutex held, which makes testing and setting workerStarted one step; two workers
// would break the rule of one conversion at a time.
void ConversionServiceImpl::startWorker()
{
    if (!withWorker || workerStarted || shutdownRequested)
        return;
    workerStarted = true;
    // The do-nothing policies mean that the callback does not keep this object alive. Its lifetime
    // is guarded by shutdown, which waits for workerDone.
    Foundation::AsyncExecutor::instance()->execute(Foundation::Callback<void>(
        this, &ConversionServiceImpl::loop, Foundation::DoNothingOwnershipPolicy<ConversionServiceImpl>(),
        Foundation::DoNothingOwnershipPolicy<ConversionServiceImpl>()));
}

// Answers true when the worker has ended or was never started, and false when it still runs after
// two waits; the object must then stay alive, as ConversionService::shutdown arranges. The waits
// happen without the mutex, because the worker needs it to see shutdownRequested and leave
// loopOnce.
bool ConversionServiceImpl::shutdown()
{
    AutoPtr<GstOfflineTranscoder> running;
    {
        Poco::Mutex::ScopedLock guard(mutex);
        if (shutDown)
            return true;
        shutDown = true;
        shutdownRequested = true;
        condition.broadcast();
        // Without a worker nothing sets workerDone, and a wait for it would only run into the time
        // limit.
        if (!workerStarted)
            return true;
        running = transcoder;
    }
    if (workerDone.tryWait(kShutdownWaitMilliseconds))
        return endTranscoders();
    // The worker is held up by a conversion start (an analysis, a pipeline that does not
    // come up): the transcoder is ended so that nothing of it keeps the worker.
    OMBRIK_LOG(Error, "The conversion worker did not stop within %li ms; stopping the conversion", kShutdownWaitMilliseconds);
    if (running)
        running->stop();
    {
        Poco::Mutex::ScopedLock guard(mutex);
        running = transcoder;
    }
    if (running)
        running->stop();
    if (workerDone.tryWait(kShutdownWaitMilliseconds))
        return endTranscoders();
    OMBRIK_LOG(Error, "The conversion worker still runs; it is left behind");
    return false;
}

// Called once workerDone is set, so no worker pass touches these members any more. The references
// are gathered under the mutex and ended without it; the local list keeps each transcoder alive
// until then.
bool ConversionServiceImpl::endTranscoders()
{
    Foundation::List<AutoPtr<GstOfflineTranscoder>> ending;
    {
        Poco::Mutex::ScopedLock guard(mutex);
        ending = stopped;
        stopped = Foundation::List<AutoPtr<GstOfflineTranscoder>>();
        if (transcoder)
            ending.append(transcoder);
    }
    for (const AutoPtr<GstOfflineTranscoder>& each : ending)
        each->end();
    return true;
}

// Orders

ConversionServiceImpl::InitConversionResult ConversionServiceImpl::initConversion(const ConversionRequest& request)
{
    // Held from the choice of the file name to the queueing, so that two orders cannot get the
    // same free name. validateRequest lets the mutex go before that choice; it releases one level
    // of the recursive mutex, so this must be the only level held.
    Poco::Mutex::ScopedLock guard(mutex);
    if (shutdownRequested)
        return InitConversionResult::refusal("The conversion service has stopped.");
    String sourcePath;
    const InitConversionResult checked = validateRequest(request, sourcePath);
    // Two outcomes settle the order here: a refusal, or the target of an equal conversion that
    // exists already. With both members empty the order is new.
    if (!checked.errorMessage.isEmpty() || !checked.targetItemId.isEmpty())
        return checked;
    const String targetFileName = makeTargetFileName(sourcePath);
    if (targetFileName.isEmpty())
        return InitConversionResult::refusal("Couldn't create file name for converted files.");
    const ItemId targetItemId = targetItemIdForName(targetFileName);
    if (!canWriteTarget(targetItemId))
        return InitConversionResult::refusal("Can not write to destination folder (Conversion Folder)");
    // Without its history a conversion could neither be reused nor lead back to its source.
    if (!ConversionHistory::instance().isAvailable())
        return InitConversionResult::refusal("Can not write the conversion history.");
    OMBRIK_LOG(Info, "Initializing Conversion - Video Profile: '%s' AudioProfile: '%s'", request.videoProfile.c_str(),
               request.audioProfile.c_str());
    ConversionItem item;
    item.name = fileNameOf(sourcePath);
    item.initRequest = request;
    item.targetItemId = targetItemId;
    item.targetFileName = targetFileName;
    item.estimatedTargetFileSize = estimateTargetFileSize(request, sourcePath);
    queue.append(item);
    // Has to follow each change of the queue: isQueued and isTargetNameFree ask only the counts,
    // not the queue itself.
    countQueued(item, 1);
    // If publishing below throws, the flag stays set and the worker publishes the new order
    // instead.
    stateChanged = true;
    startWorker();
    condition.broadcast();
    InitConversionResult result;
    result.targetItemId = targetItemId;
    result.targetFileName = targetFileName;
    // The tag marks the publication made for this order, and the returned version tells the client
    // which state contains it. stateChanged is cleared afterwards, so that the order alone does
    // not make the worker publish again without the tag.
    result.managerStateVersion = publishState(true);
    stateChanged = false;
    return result;
}

ConversionServiceImpl::InitConversionResult ConversionServiceImpl::validateRequest(const ConversionRequest& request,
                                                                                   String& sourcePath)
{
    // The id is the client's: it reaches only what the ordering user may see, as a load of it would.
    const CheckedItemFile checked = checkedItemFile(request.itemId, request.userId);
    sourcePath = checked.path;
    if (!checked.found())
        return InitConversionResult::refusal("Invalid item.");
    const Foundation::FileInfo& file = checked.file;
    if (file.isDirectory())
        return InitConversionResult::refusal("Can not convert a directory.");
    // The file information always reads as readable here; the permission is asked of the system.
    if (!file.isReadable() || ::access(sourcePath.c_str(), R_OK) != 0)
        return InitConversionResult::refusal("Do not have permissions to read the file.");

    AutoPtr<MediaInfo> mediaInfo;
    {
        // The source is copied because setMediaInfoSource may replace it once the mutex is free.
        // currentItem and queue may change in that time too, which is why they are compared only
        // after this block: an equal order may have been queued meanwhile.
        const MediaInfoSource source = mediaInfoSource;
        Poco::ScopedUnlock<Poco::Mutex> unlock(mutex);
        mediaInfo = source(sourcePath, true);
    }
    if (!mediaInfo)
        return InitConversionResult::refusal("Could not get media info for file");
    // A reference names a file the conversion opens: only the item's own, as its media
    // information lists them, is taken, never a path as sent.
    if (!(request.subtitleReference == Subtitles::SubtitleReference()) &&
        listedSubtitleReference(request.subtitleReference, mediaInfo.get()) == Subtitles::SubtitleReference())
        return InitConversionResult::refusal("Invalid subtitle reference.");

    const auto answer = [](const ItemId& target) {
        InitConversionResult result;
        result.targetItemId = target;
        result.targetFileName = fileNameOf(pathForItemId(target));
        return result;
    };
    // An equal order gets the existing target instead of a second file. The running item and the
    // queue are asked first; the history comes last because it has to be loaded and the target
    // files hashed.
    if (!currentItem.isEmpty() && request == currentItem.initRequest)
        return answer(currentItem.targetItemId);
    // The count by source item spares the walk through the queue when the item is not in it. The
    // whole request decides in the end, since one item can be queued several times with different
    // settings.
    if (queuedSources.count(request.itemId))
        for (const ConversionItem& queued : queue)
            if (request == queued.initRequest)
                return answer(queued.targetItemId);
    ItemId earlier;
    if (findInHistory(request, earlier))
        return answer(earlier);

    // Codecs are checked only for a conversion that would have to run; an order answered with an
    // existing target has returned before this point.
    Foundation::Set<String> streams;
    streams.insert(request.audioStreamName);
    streams.insert(request.videoStreamName);
    const String missing = mediaInfo->getMissingCodecMessage(streams);
    if (!missing.isEmpty())
        return InitConversionResult::refusal(missing);
    return InitConversionResult();
}

// Finds earlier conversions by the hash of the source and accepts one only if its file still has
// the hash recorded when it finished. A file deleted or changed since then is passed over, and the
// order is converted again.
bool ConversionServiceImpl::findInHistory(const ConversionRequest& request, ItemId& targetItemId)
{
    const Foundation::List<ConversionHistory::Item> items(ConversionHistory::instance().loadItems(request.resourceHash));
    for (const ConversionHistory::Item& item : items)
    {
        // An empty target hash marks a conversion that was started but not recorded as finished,
        // so its file cannot be offered as a result.
        if (item.targetItemResourceHash.isEmpty() || !(item.request == request))
            continue;
        const String path = pathForItemId(item.targetItemId);
        if (!path.isEmpty() && fileResourceHash(path) == item.targetItemResourceHash)
        {
            targetItemId = item.targetItemId;
            return true;
        }
    }
    return false;
}

// Cuts the name at its last dot and counts up until a name is free: "Trip.day1.mov" gives
// "Trip.day1.mp4", then "Trip.day1 2.mp4" and so on to "Trip.day1 99.mp4". When all 99 are taken
// the result is empty, which initConversion turns into a refusal.
String ConversionServiceImpl::makeTargetFileName(const String& sourcePath)
{
    const std::string name = fileNameOf(sourcePath).str();
    const std::size_t dot = name.rfind('.');
    const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    for (int n = 1; n <= 99; ++n)
    {
        const String candidate(n == 1 ? base + ".mp4" : base + " " + std::to_string(n) + ".mp4");
        if (isTargetNameFree(candidate))
            return candidate;
    }
    return String();
}

// Asks the running conversion and the queue as well as the disk, because their target files may
// not exist yet. Doubt counts as taken: a name without a path or with a failing check is passed
// over, so that no existing file is chosen as a target.
bool ConversionServiceImpl::isTargetNameFree(const String& fileName)
{
    const ItemId id = targetItemIdForName(fileName);
    if (!currentItem.isEmpty() && currentItem.targetItemId == id)
        return false;
    if (queuedTargets.count(id))
        return false;
    const String path = pathForItemId(id);
    if (path.isEmpty())
        return false;
    try
    {
        return !Poco::File(path.str()).exists();
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// Needs only the share and the name, so a target has its id before its file exists.
ItemId ConversionServiceImpl::targetItemIdForName(const String& fileName)
{
    return FileSystemLoader::makeItemId(ConversionService::getConvertedFilesShareName(), fileName);
}

// Tries the write instead of asking for permissions: it creates missing folders and an empty file
// under the target name, then removes the file again. Expects a name that isTargetNameFree
// accepted, because an existing file makes the answer false.
bool ConversionServiceImpl::canWriteTarget(const ItemId& targetItemId)
{
    const String path = pathForItemId(targetItemId);
    if (path.isEmpty())
        return false;
    bool created = false;
    try
    {
        Poco::File(Poco::Path(path.str()).parent()).createDirectories();
        created = Poco::File(path.str()).createFile();
    }
    catch (...)
    {
        created = false;
    }
    // createFile returns true only when it made the file itself, so the removal cannot hit a file
    // that was there before. A failed removal does not change the answer, as the write has worked.
    if (created)
    {
        try
        {
            Poco::File(path.str()).remove();
        }
        catch (...)
        {
        }
    }
    return created;
}

// Adds the bitrates of the video and audio encodings the order asks for and multiplies them by the
// duration. A stream or profile that is not found adds nothing, and 0 means that no estimate could
// be made.
std::int64_t ConversionServiceImpl::estimateTargetFileSize(const ConversionRequest& request, const String& sourcePath)
{
    AutoPtr<MediaInfo> mediaInfo;
    {
        const MediaInfoSource source = mediaInfoSource;
        // No analysis here, since the mutex stays held; validateRequest has requested one for the
        // same file just before.
        mediaInfo = source(sourcePath, false);
    }
    if (!mediaInfo)
    {
        OMBRIK_LOG(Warning, "Conversion request could not find existing media info. Cancelling target file size estimation");
        return 0;
    }
    double bitsPerSecond = 0;
    if (const AutoPtr<MediaInfo::Stream> video = mediaInfo->getVideoStream())
    {
        const AutoPtr<Transcoding::Profile> profile =
            request.keepVideo ? Transcoding::VideoPassthroughProfile::forStream(video)
                              : Transcoding::VideoTranscodingProfile::forNameAndStream(request.videoProfile, video);
        bitsPerSecond += profile ? profile->getBitrate() : 0;
    }
    if (const AutoPtr<MediaInfo::Stream> audio = mediaInfo->getStreamByName(request.audioStreamName))
    {
        const AutoPtr<Transcoding::Profile> profile = request.keepAudio
                                                          ? Transcoding::AudioPassthroughProfile::forStream(audio)
                                                          : Transcoding::AudioTranscodingProfile::forName(request.audioProfile);
        bitsPerSecond += profile ? profile->getBitrate() : 0;
    }
    // The factor turns bits into bytes: 8,000,000 bits per second over 60 seconds give 8,000,000 *
    // 0.125 * 60 = 60,000,000 bytes.
    const double size = bitsPerSecond * 0.125 * mediaInfo->getDuration();
    // Not-a-number, infinite, negative and huge sizes become 0. The limit lies below the largest
    // 64-bit integer, about 9.22e18, beyond which the cast would be undefined.
    const std::int64_t estimate = std::isfinite(size) && size > 0 && size < 9e18 ? static_cast<std::int64_t>(size) : 0;
    OMBRIK_LOG(Info, "Estimated file size after conversion: %lli", static_cast<long long>(estimate));
    return estimate;
}

// State

ConversionServiceImpl::ConversionState ConversionServiceImpl::getState()
{
    ConversionState state;
    {
        Poco::Mutex::ScopedLock guard(mutex);
        readState(state);
        // The lists are copied here and not in readState, because publishState uses readState too
        // and works on the lists in place.
        state.queue = queue;
        state.finished = finished;
    }
    return state;
}

// Expects the mutex held and fills everything except the two lists.
void ConversionServiceImpl::readState(ConversionState& state)
{
    state.paused = paused;
    const bool running = transcoder.get() != nullptr;
    state.progress = running ? static_cast<float>(transcoder->getProgress()) : 0.0f;
    // The whole time is the elapsed time divided by the progress: 10 minutes at 0.25 make 40 in
    // total, so 30 remain. Below one percent this quotient would jump too much to be useful, and
    // secondsRemaining keeps its default.
    if (state.progress >= 0.01f)
    {
        const Poco::Timestamp now;
        // During a pause the clock stands still at pauseTime; otherwise the remaining time would
        // grow while nothing is converted.
        const double reference = paused ? static_cast<double>(pauseTime - startTime) : static_cast<double>(now - startTime);
        const double remaining = std::max(0.0, reference / state.progress - reference);
        // Timestamp differences are in microseconds, hence the division by 1e6. The cap of 2e9
        // seconds keeps the value inside a 32-bit integer.
        state.secondsRemaining = static_cast<std::int32_t>(std::min(remaining / 1e6, 2e9));
    }
    state.currentItem = currentItem;
    state.bytesWritten = 0;
    if (running)
    {
        // The size is only information: if the target file cannot be looked at, for example
        // because it does not exist yet, it stays 0.
        try
        {
            state.bytesWritten = static_cast<std::uint64_t>(Poco::File(pathForItemId(currentItem.targetItemId).str()).getSize());
        }
        catch (...)
        {
        }
    }
}

Json::Value ConversionServiceImpl::stateObject(const ConversionState& state)
{
    // The lists are left out because the two callers add them differently: stateJson builds them
    // whole, publishState updates them through PublishedList.
    Json::Value json(Json::objectValue);
    json["paused"] = state.paused;
    json["progress"] = static_cast<double>(state.progress);
    json["secondsRemaining"] = state.secondsRemaining;
    json["bytesWritten"] = Json::UInt64(state.bytesWritten);
    json["currentItem"] = state.currentItem.toJson();
    json["conversionFolderId"] =
        FileSystemLoader::makeItemId(ConversionService::getConvertedFilesShareName(), String()).serialize().str();
    return json;
}

Json::Value ConversionServiceImpl::stateJson()
{
    // Works on a snapshot, so the JSON of long lists is built without holding the mutex.
    const ConversionState state = getState();
    Json::Value json = stateObject(state);
    Json::Value queued(Json::arrayValue), done(Json::arrayValue);
    for (const ConversionItem& item : state.queue)
        queued.append(item.toJson());
    for (const ConversionItem& item : state.finished)
        done.append(item.toJson());
    json["queue"] = queued;
    json["finished"] = done;
    return json;
}

// Brings one published array up to date and tells whether it changed. It relies on count, the
// number of items at the last publication: if items were only appended since, the first count
// elements are still right. Code that removes, replaces or moves items must set reordered, or the
// change can go unnoticed.
bool ConversionServiceImpl::PublishedList::update(Json::Value& array, const Foundation::List<ConversionItem>& items)
{
    if (!reordered && array.isArray() && array.size() == count && items.size() >= count)
    {
        // Only appended since the last publication: the new items go on the end.
        if (items.size() == count)
            return false;
        // Steps back from the end by the number of new items: with count 3 and 5 items it goes
        // back 2 and starts at the fourth.
        auto item = items->end();
        std::advance(item, -static_cast<std::ptrdiff_t>(items.size() - count));
        for (; item != items->end(); ++item)
            array.append(item->toJson());
        return true;
    }
    // Built at most once per publication and used for both copies of the list, until markPublished
    // drops it.
    if (!rebuilt)
    {
        rebuilt = std::make_unique<Json::Value>(Json::arrayValue);
        for (const ConversionItem& item : items)
            rebuilt->append(item.toJson());
    }
    if (array == *rebuilt)
        return false;
    array = *rebuilt;
    return true;
}

// Belongs after both copies have been updated. With count moved on earlier, the second copy would
// no longer match it and would go through a full rebuild.
void ConversionServiceImpl::PublishedList::markPublished(const Foundation::List<ConversionItem>& items)
{
    count = items.size();
    reordered = false;
    rebuilt.reset();
}

// Publishes the same data twice: in parts, as the state, queue and finished entries, and as one
// ConversionState object, whose version is returned. In the whole object members are replaced only
// where they differ, and the edit function reports whether it changed something.
std::int64_t ConversionServiceImpl::publishState(bool withTag)
{
    // Under the service lock throughout, so that the lists stay as they are published; the
    // manager state's lock comes after it.
    Poco::Mutex::ScopedLock guard(mutex);
    ConversionState state;
    readState(state);
    Json::Value object = stateObject(state);
    if (withTag)
        object["tag"] = tags.createOne().toString();
    ManagerState& store = ManagerState::instance();
    // One publication: a feed never sends the state without the lists, or an update whose
    // version is older than the one returned here (the store's mutex is recursive).
    Poco::Mutex::ScopedLock published(store.mutex);
    store.setItem("ConversionState.state", object, false);
    store.editItem("ConversionState.queue", [this](Json::Value& value) { return queueJson.update(value, queue); }, false);
    store.editItem("ConversionState.finished", [this](Json::Value& value) { return finishedJson.update(value, finished); },
                   false);
    const std::int64_t version = store.editItem(
        "ConversionState",
        [&](Json::Value& whole) {
            bool changed = false;
            if (!whole.isObject())
            {
                whole = Json::Value(Json::objectValue);
                changed = true;
            }
            // The loop below touches only members that the new object has, so the tag of an
            // earlier order must be taken out explicitly.
            if (!withTag && whole.isMember("tag"))
            {
                whole.removeMember("tag");
                changed = true;
            }
            for (const std::string& name : object.getMemberNames())
            {
                Json::Value& member = whole[name];
                if (member != object[name])
                {
                    member = object[name];
                    changed = true;
                }
            }
            // The update stands left of the operator on purpose: with changed in front, a true
            // value would skip the call and leave the list as it was.
            changed = queueJson.update(whole["queue"], queue) || changed;
            changed = finishedJson.update(whole["finished"], finished) || changed;
            return changed;
        },
        false);
    queueJson.markPublished(queue);
    finishedJson.markPublished(finished);
    // loopOnce measures the pace of its progress publications from this moment.
    lastPublished.update();
    return version;
}

bool ConversionServiceImpl::isConverting(const ItemId& targetItemId)
{
    Poco::Mutex::ScopedLock guard(mutex);
    return !currentItem.isEmpty() && currentItem.targetItemId == targetItemId;
}

bool ConversionServiceImpl::isQueued(const ItemId& targetItemId)
{
    Poco::Mutex::ScopedLock guard(mutex);
    return queuedTargets.count(targetItemId) > 0;
}

// Takes 1 for an item put into the queue and -1 for one taken out. Numbers are kept instead of
// plain sets because the same source can wait several times with different settings. An entry that
// reaches 0 is erased, since the lookups test only whether an id is present.
void ConversionServiceImpl::countQueued(const ConversionItem& item, int change)
{
    const auto count = [change](std::map<ItemId, int>& counts, const ItemId& id) {
        if ((counts[id] += change) <= 0)
            counts.erase(id);
    };
    count(queuedTargets, item.targetItemId);
    count(queuedSources, item.initRequest.itemId);
}

// Control

void ConversionServiceImpl::pauseConversion()
{
    Poco::Mutex::ScopedLock guard(mutex);
    // With nothing running or waiting there is nothing to pause, and a pause set now would hold
    // back the next order.
    if (!currentItem.isEmpty() || !queue.isEmpty())
    {
        // A repeated pause keeps the first time; a later one would make part of the pause count as
        // running time.
        if (!paused)
            pauseTime = Poco::Timestamp();
        paused = true;
        if (transcoder)
            transcoder->pause();
    }
    stateChanged = true;
    condition.broadcast();
}

void ConversionServiceImpl::resumeConversion()
{
    Poco::Mutex::ScopedLock guard(mutex);
    if (transcoder)
    {
        // Moves the start by the length of the pause: started at 0 s, paused at 10 s and resumed
        // at 15 s, startTime becomes 5 s, and the 10 s of real running are what counts.
        if (paused)
            startTime += Poco::Timestamp() - pauseTime;
        transcoder->resume();
    }
    paused = false;
    // An item that became current during a pause has no transcoder yet and is started here, on the
    // caller's thread. paused has to be cleared before, because startNextConversion does nothing
    // while it is set.
    startNextConversion();
    stateChanged = true;
    condition.broadcast();
}

// Must be called while the caller still holds the transcoder, since the removal hangs on its
// delete event. The reference policies let the callback keep the remover alive after the local
// pointer is gone.
void ConversionServiceImpl::deleteFileWhenGone(const AutoPtr<GstOfflineTranscoder>& running, const String& path)
{
    AutoPtr<FileRemover> remover(new FileRemover(path));
    running->getDeleteEvent().addCallback(Foundation::ObjectWithDeleteEvent::DeleteEvent::CallbackType(
        remover.get(), &FileRemover::onDeleteEvent, Foundation::ReferenceOwnershipPolicy<FileRemover>(),
        Foundation::ReferenceOwnershipPolicy<FileRemover>()));
}

void ConversionServiceImpl::stopConversion(const ItemId& targetItemId, bool keep)
{
    AutoPtr<GstOfflineTranscoder> stopping;
    {
        Poco::Mutex::ScopedLock guard(mutex);
        if (!currentItem.isEmpty() && currentItem.targetItemId == targetItemId)
        {
            // The item is current but its transcoder does not exist yet, because of a pause or a
            // running analysis. Clearing it is enough: startConversion compares the current item
            // after the analysis and gives up.
            if (!transcoder)
                currentItem = ConversionItem();
            else if (keep)
                stopping = transcoder;
            else
            {
                // When the file is kept, transcoder and currentItem stay in place until loopOnce
                // sees the end. Here the conversion is given up at once: the removal is registered
                // first, then stopped holds the transcoder until it has ended, and the worker is
                // free to take the next order.
                deleteFileWhenGone(transcoder, pathForItemId(targetItemId));
                stopping = transcoder;
                stopped.append(transcoder);
                transcoder = nullptr;
                currentItem = ConversionItem();
            }
        }
        Foundation::List<ConversionItem> kept;
        for (const ConversionItem& item : queue)
        {
            if (!(item.targetItemId == targetItemId))
                kept.append(item);
            else
                countQueued(item, -1);
        }
        if (kept.size() != queue.size())
        {
            queue = kept;
            // Removed items shift the others, which the append shortcut of PublishedList cannot
            // express.
            queueJson.reordered = true;
        }
        // A pause ends with the work it was meant for; otherwise the next order would wait for a
        // resume.
        if (currentItem.isEmpty() && queue.isEmpty())
            paused = false;
        stateChanged = true;
        condition.broadcast();
    }
    // Called without the mutex; the own reference keeps the transcoder alive even if the worker
    // drops its one meanwhile.
    if (stopping)
        stopping->stop();
}

void ConversionServiceImpl::reorderConversionQueue(const Foundation::List<ItemId>& targetItemIds)
{
    Poco::Mutex::ScopedLock guard(mutex);
    // An id named twice would place its item twice and push others out of the queue.
    Foundation::List<ItemId> named;
    for (const ItemId& id : targetItemIds)
        if (!named.contains(id))
            named.append(id);
    Foundation::List<ConversionItem> ordered;
    // The outer loop follows the requested order, so ordered has it too; ids that are not in the
    // queue fall out.
    for (const ItemId& id : named)
        for (const ConversionItem& item : queue)
            if (item.targetItemId == id)
                ordered.append(item);
    // Fills the places of the named items in turn and leaves the others where they are: with A B C
    // D queued and D, B named, the places of B and D receive D and B, which gives A D C B. No item
    // is added or lost, so the counts stay right.
    auto next = ordered.begin();
    for (ConversionItem& item : queue)
    {
        if (next == ordered.end())
            break;
        if (named.contains(item.targetItemId))
            item = *next++;
    }
    queueJson.reordered = true;
    stateChanged = true;
    condition.broadcast();
}

// The worker

void ConversionServiceImpl::loop()
{
    try
    {
        while (loopOnce())
        {
        }
    }
    catch (...)
    {
        OMBRIK_LOG(Error, "The conversion worker failed: %s", Transcoding::currentExceptionText().c_str());
    }
    // Set after a failure as well, because shutdown waits for it and would otherwise use up both
    // waits.
    workerDone.set();
}

// One pass lets go of stopped transcoders that ended, settles the running conversion, takes the
// next order, publishes what changed and then waits. With a conversion in progress or a stopped
// one still ending, the wait is at most 1000 ms, since their end is found by polling; otherwise it
// lasts until a broadcast. The answer is false only on shutdown.
bool ConversionServiceImpl::loopOnce()
{
    // Stopped transcoders that ended, let go without the lock.
    Foundation::List<AutoPtr<GstOfflineTranscoder>> ended;
    // Declared after ended, so that on each way out the mutex is released before the references in
    // ended are dropped.
    Poco::Mutex::ScopedLock guard(mutex);
    if (shutdownRequested)
        return false;
    for (auto it = stopped->begin(); it != stopped->end();)
    {
        if ((*it)->isFinished())
        {
            ended.append(*it);
            it = stopped->erase(it);
        }
        else
            ++it;
    }
    if (transcoder)
    {
        if (transcoder->isFinished())
        {
            // A conversion that was stopped is not recorded as finished, even when its shorter
            // file is kept.
            if (!transcoder->isStopRequested() && !transcoder->hasError())
            {
                // Comes before the append because it enters the actual size into currentItem, of
                // which finished receives a copy.
                onConversionFinished(currentItem);
                finished.append(currentItem);
            }
            // The path comes from currentItem and the removal is registered on the transcoder, so
            // both are needed here, before they are cleared below.
            if (transcoder->hasError())
            {
                const String path = pathForItemId(currentItem.targetItemId);
                OMBRIK_LOG(Error, "Conversion failed. Will delete unfinished file at %s", path.c_str());
                deleteFileWhenGone(transcoder, path);
            }
            transcoder = nullptr;
            currentItem = ConversionItem();
            stateChanged = true;
        }
        // Progress goes out at the once-a-second pace; a wake-up by an order, which published
        // the whole state itself, does not republish it (and so keeps the order's tag), and a
        // paused conversion makes no progress to publish.
        else if (!paused && lastPublished.elapsed() >= kRepublishMicroseconds)
            stateChanged = true;
    }
    // Goes on until an item stays current or the queue is empty, so an order that cannot be read
    // or started does not stop those behind it. While resumeConversion is starting an item on
    // another thread, nothing is taken.
    while (currentItem.isEmpty() && !starting)
    {
        if (!queue.isEmpty())
        {
            const ConversionItem next = queue->front();
            queue->pop_front();
            countQueued(next, -1);
            queueJson.reordered = true;
            stateChanged = true;
            const String source = pathForItemId(next.initRequest.itemId);
            bool readable = false;
            try
            {
                readable = !source.isEmpty() && Poco::File(source.str()).exists() && Poco::File(source.str()).canRead();
            }
            catch (...)
            {
            }
            // The source may have disappeared while the order waited; the order is dropped and the
            // next one is tried.
            if (!readable)
                continue;
            // Set before the start, so that isConverting knows the target while the analysis runs
            // with the mutex free. During a pause the start does nothing and the item stays
            // current until resumeConversion starts it.
            currentItem = next;
            startNextConversion();
            // The start lets the mutex go for a time, in which a shutdown may have been requested.
            if (shutdownRequested)
                return false;
            continue;
        }
        if (!finished.isEmpty())
        {
            // The finished list covers one unbroken run of orders; once nothing is current or
            // queued, it begins anew.
            finished = Foundation::List<ConversionItem>();
            finishedJson.reordered = true;
            stateChanged = true;
        }
        break;
    }
    if (stateChanged)
    {
        publishState(false);
        stateChanged = false;
    }
    if (!ended.isEmpty())
    {
        // Let go without the lock; the next pass looks at what changed meanwhile.
        Poco::ScopedUnlock<Poco::Mutex> unlocked(mutex);
        ended = Foundation::List<AutoPtr<GstOfflineTranscoder>>();
        return true;
    }
    // A stopped transcoder is looked at again until it has ended.
    if ((!transcoder || paused) && stopped.isEmpty())
        condition.wait(mutex);
    else
        condition.tryWait(mutex, 1000);
    return !shutdownRequested;
}

// Called by the worker and by resumeConversion, with the mutex held once. starting covers the time
// in which startConversion lets the mutex go: without it, the other thread could start the same
// item a second time.
void ConversionServiceImpl::startNextConversion()
{
    if (currentItem.isEmpty() || transcoder || paused || starting)
        return;
    // A copy, because a stop may clear currentItem while the mutex is free.
    const ConversionItem item = currentItem;
    starting = true;
    try
    {
        startConversion(item);
    }
    catch (...)
    {
        // The order is settled as failed; the queue goes on.
        OMBRIK_LOG(Error, "Could not start the conversion of %s: %s", item.name.c_str(), Transcoding::currentExceptionText().c_str());
        // Cleared only if it is still the item that failed and no transcoder has taken it over; a
        // stop during the analysis may have changed it already.
        if (currentItem.targetItemId == item.targetItemId && !transcoder)
            currentItem = ConversionItem();
    }
    starting = false;
    // Set after the start: an order accepted while the mutex was free clears the flag when it
    // publishes, and the result of this start still has to go out.
    stateChanged = true;
}

void ConversionServiceImpl::startConversion(const ConversionItem& item)
{
    const String sourcePath = pathForItemId(item.initRequest.itemId);
    const String targetPath = pathForItemId(item.targetItemId);
    AutoPtr<MediaInfo> mediaInfo;
    {
        // Media information may need an analysis of up to a minute: callers of isConverting
        // (the loader, the download handlers) must not wait for it.
        const MediaInfoSource source = mediaInfoSource;
        Poco::ScopedUnlock<Poco::Mutex> unlock(mutex);
        mediaInfo = source(sourcePath, true);
    }
    if (!mediaInfo)
        throw Poco::DataException("no media information for " + sourcePath.str());
    // Stopped, paused or shut down while the information was fetched.
    if (shutdownRequested || paused || !(currentItem.targetItemId == item.targetItemId) || transcoder)
        return;
    AutoPtr<GstOfflineTranscoder> created = GstOfflineTranscoder::create(item.initRequest, mediaInfo, sourcePath, targetPath);
    created->start();
    // Assigned only after start has returned: if it throws, transcoder stays null and
    // startNextConversion gives up the item.
    transcoder = created;
    startTime = Poco::Timestamp();
    // The empty hash marks the conversion as begun. onConversionFinished stores the item again
    // with the hash of the file, and only then can findInHistory offer it.
    ConversionHistory::instance().storeItem(item.targetItemId, item.initRequest, String());
}

// Completes the history entry of a finished conversion. If the file cannot be looked at, is empty
// or yields no hash, the entry keeps its empty hash, and a later equal order is converted anew
// instead of being given this file.
void ConversionServiceImpl::onConversionFinished(ConversionItem& item)
{
    const String path = pathForItemId(item.targetItemId);
    Poco::Int64 size = 0;
    try
    {
        size = Foundation::FileInfoProvider::instance().getFileInfo(path, 3).size();
    }
    catch (...)
    {
        return;
    }
    if (size == 0)
        return;
    item.actualTargetFileSize = size;
    const String hash = fileResourceHash(path);
    if (!hash.isEmpty())
        ConversionHistory::instance().storeItem(item.targetItemId, item.initRequest, hash);
}

} // namespace Ombrik::Talveen::Model
