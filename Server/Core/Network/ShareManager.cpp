/*
 * Keeps the list of shares in one lazily held instance and answers lookups by id or by display
 * name. Writers change the list and the change counter under the same lock, so a reader never sees
 * one without the other during a call. Separate calls are not atomic together: the list may change
 * between shares() and changeCounter().
 */
#include "Server/Core/Network/ShareManager.h"

#include "Server/Foundation/SingletonHolder.h"

namespace Ombrik {
namespace Talveen {
namespace Model {

using Foundation::AutoPtr;
using Foundation::List;
using Foundation::String;

namespace {

Foundation::SingletonHolder<ShareManager> holder;

String comparableName(const String& displayName)
{
    return displayName.toLowerCase().trim();
}

} // namespace

ShareManager& ShareManager::instance()
{
    return *holder.get();
}

void ShareManager::releaseInstance()
{
    holder.release();
}

ShareManager::ShareManager()
    : _changeCounter(0)
{
}

void ShareManager::addShare(const AutoPtr<Share>& share)
{
    Poco::Mutex::ScopedLock lock(_lock);
    _shares.append(share);
    ++_changeCounter;
}

void ShareManager::clear()
{
    Poco::Mutex::ScopedLock lock(_lock);
    // The counter is never reset, and it moves even if the list was already empty: a clear
    // followed by three adds raises it by 4.
    ++_changeCounter;
    _shares->clear();
}

List<AutoPtr<Share>> ShareManager::shares() const
{
    Poco::Mutex::ScopedLock lock(_lock);
    return _shares;
}

AutoPtr<Share> ShareManager::findShare(const String& id) const
{
    Poco::Mutex::ScopedLock lock(_lock);
    for (auto it = _shares->begin(); it != _shares->end(); ++it)
    {
        // The id is matched against name() exactly, case included; with duplicates the first one
        // added wins.
        if ((*it)->name() == id)
            return *it;
    }
    return AutoPtr<Share>();
}

List<AutoPtr<Share>> ShareManager::sharesWithSameDisplayName(const String& id) const
{
    Poco::Mutex::ScopedLock lock(_lock);
    List<AutoPtr<Share>> result;
    // findShare takes _lock again on this thread, which works because Poco::Mutex is recursive; a
    // FastMutex would deadlock here.
    AutoPtr<Share> found = findShare(id);
    if (found.isNull())
        return result;
    result.append(found);
    String name = comparableName(found->displayName());
    for (auto it = _shares->begin(); it != _shares->end(); ++it)
    {
        // Compares pointers rather than ids, so another share object with the same id is still
        // listed.
        if (it->get() != found.get() && comparableName((*it)->displayName()) == name)
            result.append(*it);
    }
    return result;
}

Poco::UInt64 ShareManager::changeCounter() const
{
    Poco::Mutex::ScopedLock lock(_lock);
    return _changeCounter;
}

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
