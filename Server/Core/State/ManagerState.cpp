/*
 * Keeps named JSON values behind one mutex, with a version for the whole store and a change count
 * for each entry. setItem and editItem advance the version and wake waiting threads on each call,
 * while the entry's count moves only for a detected or reported change.
 */
#include "Server/Core/State/ManagerState.h"

#include "Server/Foundation/SingletonHolder.h"

namespace Ombrik {
namespace Talveen {
namespace Model {

namespace {

Foundation::SingletonHolder<ManagerState> holder;

} // namespace

ManagerState& ManagerState::instance()
{
    return *holder.get();
}

void ManagerState::releaseInstance()
{
    holder.release();
}

ManagerState::ManagerState() = default;

std::int64_t ManagerState::setItem(const Foundation::String& name, const Json::Value& value, bool localOnly)
{
    Poco::Mutex::ScopedLock lock(mutex);
    // Counts calls, not changes: setting an equal value again at version 7 gives version 8 and
    // leaves the entry's changeCount as it was.
    ++_version;
    auto found = items->find(name);
    if (found == items->end())
        found = items->emplace(name, ValueEntry()).first;
    ValueEntry& entry = found->second;
    // Json::Value's equality is deep and type-exact (a signed and an unsigned 1 differ).
    if (entry.value != value || entry.localOnly != localOnly)
    {
        entry.value = value;
        entry.localOnly = localOnly;
        ++entry.changeCount;
    }
    changed.broadcast();
    return _version;
}

std::int64_t ManagerState::editItem(const Foundation::String& name, const std::function<bool(Json::Value&)>& edit,
                                    bool localOnly)
{
    Poco::Mutex::ScopedLock lock(mutex);
    ++_version;
    auto found = items->find(name);
    if (found == items->end())
        found = items->emplace(name, ValueEntry()).first;
    ValueEntry& entry = found->second;
    // edit works on the stored value in place while the mutex is held; its return value alone
    // tells whether the value changed.
    const bool edited = edit(entry.value);
    if (edited || entry.localOnly != localOnly)
    {
        entry.localOnly = localOnly;
        ++entry.changeCount;
    }
    changed.broadcast();
    return _version;
}

std::int64_t ManagerState::version()
{
    Poco::Mutex::ScopedLock lock(mutex);
    return _version;
}

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
