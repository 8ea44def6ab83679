// Modification watching of the file-system loader: registrations polled once a second.

#include "Server/Core/Library/FileSystemLoader.h"
#include "Server/Core/Network/ShareManager.h"
#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/DoNothingOwnershipPolicy.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/ReferenceOwnershipPolicy.h"
#include "Server/Foundation/RunLoop.h"

#include <Poco/Exception.h>

#include <sys/stat.h>

#include <exception>

namespace Ombrik::Talveen::Model {

using Foundation::String;
using Watching = FileSystemLoader::ModificationWatching;

// Stands between a watching and callbacks that may still arrive after it is gone. Callbacks refer
// to this object, not to the watching, so a late timer or executor task still finds a valid lock,
// and a null owner tells it to do nothing.
class Watching::PollState : public Foundation::RefCountedObject
{
public:
    explicit PollState(Watching* owner) : owner(owner) {}

    // Entry point for the run loop. The owner is tested and used under one lock, the same under
    // which the destructor clears it, so the watching cannot vanish during the call.
    void timerFired()
    {
        Poco::Mutex::ScopedLock guard(lock);
        if (owner)
            owner->pollTimerFired();
    }

    // Entry point for the executor. Watching::perform takes the same lock again, which works only
    // because it is recursive.
    void perform()
    {
        Poco::Mutex::ScopedLock guard(lock);
        if (owner)
            owner->perform();
    }

    // The watching lock: recursive, held through a whole poll.
    Poco::Mutex lock;
    // Null once the watching is gone.
    Watching* owner;
};

namespace {

using StateCallback = Foundation::Callback<void>;

// The reference policy keeps the PollState alive as long as the callback exists, even if the
// watching drops its own reference first.
StateCallback callbackOn(Watching::PollState* state, void (Watching::PollState::*method)())
{
    return StateCallback(state, method, Foundation::ReferenceOwnershipPolicy<Watching::PollState>(),
                         Foundation::DoNothingOwnershipPolicy<Watching::PollState>());
}

// False for an empty path and for any stat failure, not only a missing file. stat follows symbolic
// links, so a link without a target counts as absent.
bool pathExists(const String& path)
{
    struct stat data;
    return !path.isEmpty() && ::stat(path.c_str(), &data) == 0;
}

} // namespace

Watching::ModificationWatching(FileSystemLoader* loader)
    : m_loader(loader)
    , m_state(new PollState(this))
{
}

Watching::~ModificationWatching()
{
    // A poll holds the lock throughout, so once it is ours no poll runs and none starts.
    Poco::Mutex::ScopedLock guard(m_state->lock);
    // Needed besides the cancel below, which reaches only the scheduled timer: a poll already
    // handed to the executor finds the null owner and returns.
    m_state->owner = nullptr;
    if (m_pendingTask != -1)
    {
        try
        {
            Foundation::RunLoop::instance().cancel(m_pendingTask);
        }
        catch (const Poco::Exception&)
        {
            // The run loop is gone already, and its tasks with it.
        }
        m_pendingTask = -1;
    }
    for (Watcher* registration : m_watchers)
        delete registration;
    m_watchers->clear();
}

// Takes ownership of the registration. Loader and active flag are set before the append, so a poll
// never sees a half-filled registration.
void Watching::add(std::unique_ptr<Watcher> registration)
{
    Poco::Mutex::ScopedLock guard(m_state->lock);
    registration->loader = m_loader;
    registration->active = true;
    m_watchers.append(registration.release());
    schedulePoll();
}

// The baseline comes from the caller, not from a fresh read of the counter: with 5 passed in and
// the counter already at 6, the first poll notifies, so a change made before this call is not
// lost.
void Watching::watchShareList(const String& userId, Poco::UInt64 changeCount, ItemLoader::ModificationWatcher* watcher)
{
    auto registration = std::make_unique<Watcher>();
    registration->kind = Watcher::eShareList;
    registration->userId = userId;
    registration->watcher = watcher;
    registration->shareListCount = changeCount;
    add(std::move(registration));
}

// An empty tag limits the watch to access and existence; otherwise a poll also compares the tag
// with one computed from the current listing.
void Watching::watchFolder(const String& userId, const ItemId& itemId, const String& tag,
                           ItemLoader::ModificationWatcher* watcher)
{
    auto registration = std::make_unique<Watcher>();
    registration->kind = Watcher::eFolder;
    registration->userId = userId;
    registration->watcher = watcher;
    registration->itemId = itemId;
    registration->tag = tag;
    add(std::move(registration));
}

// Each poll asks the loader for the path anew, so an item without a path at first can still turn
// up. Access is not tested.
void Watching::watchForAppearance(const String& userId, const ItemId& itemId, ItemLoader::ModificationWatcher* watcher)
{
    auto registration = std::make_unique<Watcher>();
    registration->kind = Watcher::eMissing;
    registration->userId = userId;
    registration->watcher = watcher;
    registration->itemId = itemId;
    add(std::move(registration));
}

void Watching::watchForAccess(const String& userId, const ItemId& itemId, ItemLoader::ModificationWatcher* watcher)
{
    auto registration = std::make_unique<Watcher>();
    registration->kind = Watcher::eUnauthorized;
    registration->userId = userId;
    registration->watcher = watcher;
    registration->itemId = itemId;
    add(std::move(registration));
}

// Removes fired registrations as well as active ones. Taking the lock waits for a poll running on
// another thread, so that poll is done with the watcher before it is destroyed. The delete happens
// even when no registration matched.
void Watching::removeWatcher(ItemLoader::ModificationWatcher* watcher)
{
    {
        Poco::Mutex::ScopedLock guard(m_state->lock);
        for (auto it = m_watchers->begin(); it != m_watchers->end();)
        {
            if ((*it)->watcher == watcher)
            {
                delete *it;
                it = m_watchers->erase(it);
            }
            else
            {
                ++it;
            }
        }
    }
    delete watcher;
}

Poco::Int64 Watching::pendingPollTask() const
{
    Poco::Mutex::ScopedLock guard(m_state->lock);
    return m_pendingTask;
}

// Takes effect at the next schedulePoll; a timer already pending keeps its period.
void Watching::setPollPeriodForTesting(Poco::Int64 milliseconds)
{
    Poco::Mutex::ScopedLock guard(m_state->lock);
    m_periodMilliseconds = milliseconds;
}

// Arms at most one timer, and none when no registration is active: polling stops by itself once
// all watchers have fired, and the next add starts it again.
void Watching::schedulePoll()
{
    Poco::Mutex::ScopedLock guard(m_state->lock);
    if (m_pendingTask != -1)
        return;
    bool anyActive = false;
    for (const Watcher* registration : m_watchers)
        anyActive = anyActive || registration->active;
    if (!anyActive)
        return;
    try
    {
        // The id is stored only after schedule succeeded; on failure m_pendingTask stays -1 and
        // the next add tries again. A timer firing at once on another thread waits for the lock,
        // so its reset to -1 cannot come before the id is stored.
        Poco::Int64 taskId = -1;
        Foundation::RunLoop::instance().schedule(callbackOn(m_state.get(), &PollState::timerFired),
                                                 m_periodMilliseconds, &taskId);
        m_pendingTask = taskId;
    }
    catch (const Poco::Exception& exc)
    {
        OMBRIK_LOG_TO(FileSystemLoader::logger(), Error, nullptr, Logging::LoggingContext(),
                      "Could not schedule the item watcher poll: %s", exc.displayText().c_str());
    }
}

void Watching::pollTimerFired()
{
    Poco::Mutex::ScopedLock guard(m_state->lock);
    // The timer is used up. With its old id left here, schedulePoll would take it as still pending
    // and never arm another.
    m_pendingTask = -1;
    try
    {
        Foundation::AsyncExecutor::instance()->execute(callbackOn(m_state.get(), &PollState::perform));
    }
    catch (const Poco::Exception& exc)
    {
        OMBRIK_LOG_TO(FileSystemLoader::logger(), Error, nullptr, Logging::LoggingContext(),
                      "Could not start the item watcher poll: %s", exc.displayText().c_str());
    }
}

void Watching::perform()
{
    Poco::Mutex::ScopedLock guard(m_state->lock);
    // One listing cache for the whole poll: folders that several registrations watch are
    // read once.
    Foundation::FileInfoProvider::ListingCacheScope cacheScope;
    // A copy, because notify calls out while this thread holds the recursive lock: a registration
    // added in that call changes m_watchers, not the list being walked, and is first checked at
    // the next poll.
    const Foundation::List<Watcher*> registrations = m_watchers;
    for (Watcher* registration : registrations)
    {
        if (!registration->active)
            continue;
        // Each check has its own catch, so one failing registration does not end the poll for the
        // rest. It stays listed, switched off, until removeWatcher.
        try
        {
            registration->check();
        }
        catch (const Poco::Exception& exc)
        {
            OMBRIK_LOG_TO(FileSystemLoader::logger(), Error, nullptr, Logging::LoggingContext(),
                          "Error while invoking item watcher: %s; Watcher will be deactivated",
                          exc.displayText().c_str());
            registration->active = false;
        }
        catch (const std::exception& exc)
        {
            OMBRIK_LOG_TO(FileSystemLoader::logger(), Error, nullptr, Logging::LoggingContext(),
                          "Error while invoking item watcher: %s; Watcher will be deactivated", exc.what());
            registration->active = false;
        }
        catch (...)
        {
            OMBRIK_LOG_TO(FileSystemLoader::logger(), Error, nullptr, Logging::LoggingContext(),
                          "Error while invoking item watcher; Watcher will be deactivated");
            registration->active = false;
        }
    }
    // Unless an add has armed a timer meanwhile, the period counts from the end of the poll: with
    // 1000 ms and a poll of 300 ms, polls start about 1300 ms apart.
    schedulePoll();
}

void Watching::Watcher::notify()
{
    // Inactive first: a notify that throws must not fire again at the next poll.
    active = false;
    watcher->notify();
}

// The caller holds the lock and skips inactive registrations, as notify does not test the flag
// itself. For the same reason the folder case leaves at the first change it finds: going on could
// notify twice.
void Watching::Watcher::check()
{
    switch (kind)
    {
    case eShareList:
        if (ShareManager::instance().changeCounter() > shareListCount)
            notify();
        break;
    case eFolder:
    {
        if (!loader->hasAccess(itemId, userId))
        {
            notify();
            break;
        }
        const String path = loader->getFilePath(itemId);
        if (!pathExists(path))
        {
            notify();
            break;
        }
        if (!tag.isEmpty())
        {
            const Foundation::List<Foundation::FileInfo> listing = Foundation::FileInfoProvider::listDirectoryCached(
                Foundation::FileInfoProvider::instance(), path,
                Foundation::FileInfoProvider::ResolveLinks | Foundation::FileInfoProvider::ResolveShortcuts, true);
            if (FileSystemLoader::computeChildrenTag(listing) != tag)
                notify();
        }
        break;
    }
    case eMissing:
        if (pathExists(loader->getFilePath(itemId)))
            notify();
        break;
    case eUnauthorized:
        if (loader->hasAccess(itemId, userId))
            notify();
        break;
    }
}

} // namespace Ombrik::Talveen::Model
