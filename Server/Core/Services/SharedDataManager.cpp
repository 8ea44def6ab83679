/*
 * Takes shared entries in from JSON, keeps them in the store and makes the newest times known
 * after each save. The static readers check and convert a call's JSON without the manager's lock;
 * the instance methods then hold its mutex, open a connection and one transaction, and use one
 * quark cache inside it. A database error in a read or a save goes to failed, which logs it, hands
 * it to the store and publishes again. The mutex is recursive, and these methods rely on that when
 * they call each other.
 */
#include "Server/Core/Services/SharedDataManager.h"

#include "Server/Core/Logging/EscapedText.h"
#include "Server/Core/Model/ValidUtf8.h"
#include "Server/Core/Network/JsonRequestHandlerFactory.h"
#include "Server/Core/Services/SharedDataStore.h"
#include "Server/Core/State/ManagerState.h"
#include "Server/Core/State/SharedServerState.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/SQLite/Exception.h"
#include "Server/SQLite/ScopedTransaction.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Model::SharedDataManager, "core.sharedData")

namespace Ombrik::Talveen::Model {

using Foundation::String;

namespace {

Foundation::SingletonHolder<SharedDataManager> holder;

const char* const kGetMethod = "getSharedDataEntries";
const char* const kSaveMethod = "saveSharedDataEntries";

bool isValidUtf8(const String& text)
{
    return validUtf8(text.str()) == text.str();
}

bool isValidUtf8(const std::unique_ptr<String>& text)
{
    return !text || isValidUtf8(*text);
}

} // namespace

SharedDataManager& SharedDataManager::instance()
{
    return *holder.get();
}

void SharedDataManager::releaseInstance()
{
    holder.release();
}

void SharedDataManager::resetForTesting()
{
    holder.resetForTesting();
}

SharedDataManager::SharedDataManager() : store(new SharedDataStore)
{
    Poco::Mutex::ScopedLock lock(mutex);
    try
    {
        Data::DatabaseAccess::Connection connection(store.get());
        updateManagerState(nullptr, nullptr);
    }
    catch (const SQLite::Exception& exception)
    {
        failed(exception);
    }
}

SharedDataManager::~SharedDataManager() = default;

void SharedDataManager::failed(const Poco::Exception& exception)
{
    OMBRIK_LOG(Error, "Unexpected exception: %s", Logging::escapeControlCharacters(exception.displayText()).c_str());
    handleStoreException(exception);
}

void SharedDataManager::handleStoreException(const Poco::Exception& exception)
{
    store->handleException(exception);
    // This cannot loop back into failed: updateManagerState logs an SQLite error of its own and
    // goes on with what it has.
    updateManagerState(nullptr, nullptr);
}

Foundation::Pick<SharedDataManager::Entries> SharedDataManager::getEntries(const String& userId,
                                                                         const ClientTimes& clientTimes)
{
    Poco::Mutex::ScopedLock lock(mutex);
    Entries entries;
    try
    {
        Data::DatabaseAccess::Connection connection(store.get());
        // One view of the file for the whole read, also against other processes.
        SQLite::ScopedTransaction transaction(store->getDatabase());
        // Shared by all clients of the read, so a known user's number is looked up in the database
        // only once.
        SharedDataStore::QuarkCache cache;
        for (const auto& [clientId, since] : clientTimes)
        {
            Entries ofClient(store->getEntries(userId, clientId, since, cache));
            // The first result is taken over whole and later ones are moved behind it: clients
            // with 3 and 2 entries give 5.
            if (entries.isEmpty())
                entries.swap(ofClient);
            else
                std::move(ofClient.begin(), ofClient.end(), std::back_inserter(*entries));
        }
        transaction.commit();
    }
    catch (const SQLite::Exception& exception)
    {
        failed(exception);
    }
    return Foundation::Pick<Entries>(entries);
}

void SharedDataManager::saveEntries(const Entries& entries, Poco::Int64* managerStateVersion,
                                    Poco::Int64* sharedStateVersion)
{
    // Kept through the publication as well, so that states go out in the order of the saves they
    // contain.
    Poco::Mutex::ScopedLock lock(mutex);
    try
    {
        {
            Data::DatabaseAccess::Connection connection(store.get());
            SQLite::ScopedTransaction transaction(store->getDatabase());
            SharedDataStore::QuarkCache cache;
            // Each entry sees the rows of those before it: of two with the same user, type and
            // item at times 100 and 200, the second deletes the first. An entry the store turns
            // down is skipped, and the rest go on.
            for (const SharedDataEntry& entry : entries)
                store->addEntry(entry, cache);
            transaction.commit();
        }
        // Runs after the block above has closed its transaction, because it opens one itself and
        // SQLite does not nest BEGIN.
        updateManagerState(managerStateVersion, sharedStateVersion);
    }
    catch (const SQLite::Exception& exception)
    {
        failed(exception);
        // The caller still needs its versions; read after failed, they include the publication
        // made there.
        if (managerStateVersion)
            *managerStateVersion = ManagerState::instance().version();
        if (sharedStateVersion)
            *sharedStateVersion = KorvellinkHandler::serviceVersion();
    }
}

void SharedDataManager::updateManagerState(Poco::Int64* managerStateVersion, Poco::Int64* sharedStateVersion)
{
    // Built from the entries now in the store, so a client whose last entry was deleted is no
    // longer in it.
    SharedServerState published;
    {
        // Released before the publication for a direct call only; the constructor, saveEntries and
        // getEntries already hold the mutex around this call and keep it until the state is out.
        Poco::Mutex::ScopedLock lock(mutex);
        try
        {
            Data::DatabaseAccess::Connection connection(store.get());
            SQLite::ScopedTransaction transaction(store->getDatabase());
            SharedDataStore::QuarkCache cache;
            for (const String& user : store->getUserIds(cache))
            {
                for (const String& client : store->getClientIds(user, cache))
                    published.setLastTimestamp(user, client,
                                               store->getLastTimestamp(user, client, cache).epochMicroseconds());
            }
            transaction.commit();
        }
        catch (const SQLite::Exception& exception)
        {
            // What was read so far is published all the same.
            OMBRIK_LOG(Error, "Unexpected exception: %s",
                       Logging::escapeControlCharacters(exception.displayText()).c_str());
        }
    }
    const Json::Value state = published.toJson();
    const Poco::Int64 managerVersion = SharedServerState::publish(state);
    if (managerStateVersion)
        *managerStateVersion = managerVersion;
    const Poco::Int64 sharedVersion = KorvellinkHandler::publishThroughService(state);
    if (sharedStateVersion)
        *sharedStateVersion = sharedVersion;
}

bool SharedDataManager::readEntries(const Json::Value& array, const SharedDataEntry::Attachments* attachments,
                                    const String& userId, Entries& out, String& refusal)
{
    // Filled again only by the swap at the end, so a refusal or an exception leaves out empty.
    out->clear();
    if (array.isNull())
        return true;
    if (!array.isArray())
        throw Poco::DataFormatException("The shared entries are not an array");
    if (array.size() > kMaxEntriesPerCall)
    {
        refusal = "Too many shared entries: " + std::to_string(array.size()) + " in one call, at most " +
                  std::to_string(kMaxEntriesPerCall);
        return false;
    }
    // Counted as the entries are read: one attachment may be named by every entry.
    std::size_t bytes = 0;
    Entries entries;
    for (const Json::Value& element : array)
    {
        SharedDataEntry entry;
        entry.fromJson(element, attachments);
        const Json::Value& reference = element["binaryDataReference"];
        // Warns only where the reference would be used, since Base64 data wins over it; the entry
        // itself is still taken.
        if (reference.isString() && element["binaryData"].isNull() &&
            !(attachments && attachments->contains(String(reference.asString()))))
            OMBRIK_SLOG(Warning, "Entry of client %s names attachment %s, which the call does not carry; its binary "
                                 "data is empty",
                        Logging::escapeControlCharacters(entry.clientId.str()).c_str(),
                        Logging::escapeControlCharacters(reference.asString()).c_str());
        // Counted after decoding and before the user check, so entries of other users weigh in
        // too. With a 1 MiB attachment named by nine entries, the eighth brings the sum to
        // 8388608, which still passes, and the ninth to 9437184, which is refused.
        if (entry.binaryData)
            bytes += entry.binaryData->size();
        if (bytes > kMaxBinaryBytesPerCall)
        {
            refusal = "Too much binary data in one call, at most " + std::to_string(kMaxBinaryBytesPerCall) + " bytes";
            return false;
        }
        // One bad text refuses the whole call, even in an entry of another user that would be left
        // out below.
        if (!isValidUtf8(entry.userId) || !isValidUtf8(entry.clientId) || !isValidUtf8(entry.itemId) ||
            !isValidUtf8(entry.stringData))
        {
            refusal = "A shared entry holds text that is not valid UTF-8";
            return false;
        }
        if (entry.userId == userId)
            entries->push_back(std::move(entry));
    }
    out.swap(entries);
    return true;
}

bool SharedDataManager::readClientTimes(const Json::Value& from, ClientTimes& out, String& refusal)
{
    out->clear();
    if (from.isNull())
        return true;
    if (!from.isObject())
        throw Poco::DataFormatException("\"from\" is not an object");
    if (from.size() > kMaxClientsPerCall)
    {
        refusal = "Too many client ids: " + std::to_string(from.size()) + " in one call, at most " +
                  std::to_string(kMaxClientsPerCall);
        return false;
    }
    // A member that is not a number, a string for instance, is skipped; its client is then missing
    // from the map and the read returns nothing for it.
    for (auto member = from.begin(); member != from.end(); ++member)
    {
        const Json::Value& since = *member;
        Poco::Int64 microseconds = 0;
        // Whole numbers that fit are taken as they are. One just past the range,
        // 9223372036854775808, becomes the largest time, and no entry is newer than that.
        if (since.isInt64())
            microseconds = since.asInt64();
        else if (since.isUInt64())
            microseconds = std::numeric_limits<Poco::Int64>::max();
        else if (since.isDouble())
        {
            // Its integer part, held to what a time can be.
            const double value = std::trunc(since.asDouble());
            if (std::isnan(value))
                continue;
            // Converting a double beyond the range of Int64 is undefined, so the bounds lie a
            // little inside the limit of about 9.223e18. 1500.7 gives 1500, and 1e20 gives the
            // largest time.
            if (value >= 9.2e18)
                microseconds = std::numeric_limits<Poco::Int64>::max();
            else if (value <= -9.2e18)
                microseconds = std::numeric_limits<Poco::Int64>::min();
            else
                microseconds = static_cast<Poco::Int64>(value);
        }
        else
            continue;
        (*out)[String(member.name())] = Poco::Timestamp(microseconds);
    }
    return true;
}

// ---- JSON ----

void SharedDataManager::JsonHandler::install(Network::JsonRequestHandlerFactory& factory)
{
    SharedDataManager::instance();
    Foundation::AutoPtr<Network::JsonHandler> handler(new JsonHandler);
    factory.addHandler(kGetMethod, handler);
    factory.addHandler(kSaveMethod, handler);
}

Json::Value SharedDataManager::JsonHandler::handleMethod(const String& method, const Json::Value& params, String&,
                                                        const ClientInfo& clientInfo)
{
    if (method == kSaveMethod)
    {
        Entries entries;
        String refusal;
        // The parameters are the array itself. This call carries no attachments, so an entry that
        // only names one gets empty binary data.
        if (!readEntries(params, nullptr, clientInfo.userId, entries, refusal))
            throw Poco::InvalidArgumentException(refusal.str());
        Poco::Int64 version = 0;
        SharedDataManager::instance().saveEntries(entries, &version, nullptr);
        Json::Value result(Json::objectValue);
        result["managerStateVersion"] = static_cast<Json::Int64>(version);
        return result;
    }
    if (method == kGetMethod)
    {
        if (!params.isObject() && !params.isNull())
            throw Poco::DataFormatException("The parameters are not an object");
        const String userId(params["userId"].asString());
        ClientTimes clientTimes;
        String refusal;
        if (!readClientTimes(params["from"], clientTimes, refusal))
            throw Poco::InvalidArgumentException(refusal.str());
        // Checked after the times, so too many clients are refused even when the user is another;
        // a mere mismatch gives null, not an error.
        if (userId != clientInfo.userId)
            return Json::Value();
        const Entries entries(SharedDataManager::instance().getEntries(userId, clientTimes));
        // Null until the first append, so a read that finds no entries also answers null.
        Json::Value result;
        for (const SharedDataEntry& entry : entries)
        {
            Json::Value written(Json::objectValue);
            entry.toJson(written, nullptr);
            result.append(written);
        }
        return result;
    }
    return Json::Value();
}

} // namespace Ombrik::Talveen::Model
