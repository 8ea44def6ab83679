/*
 * Creates categories on demand and publishes the sink list to logging threads. A spin lock
 * serialises lookups and additions, while readers take no lock: they load a pointer to a list that
 * is never altered once published.
 */
#include "Server/Core/Logging/CategoryRegistry.h"

#include "Server/Core/Logging/Category.h"
#include "Server/Core/Logging/Sink.h"
#include "Server/Foundation/SpinLockGuard.h"

namespace Ombrik::Talveen::Logging {

using Foundation::SpinLockGuard;
using Foundation::String;

namespace {

// Makes the process-wide registry during static initialisation.
CategoryRegistry* const kInstance = CategoryRegistry::instance();

} // namespace

CategoryRegistry::CategoryRegistry()
{
    m_sinkSnapshots.push_back(new SinkList());
    m_currentSinks.store(m_sinkSnapshots.back(), std::memory_order_release);
}

CategoryRegistry::~CategoryRegistry()
{
    // Walks m_sinks rather than the snapshots, which repeat sinks: after adding A and B they are
    // {}, {A} and {A, B}.
    for (Sink* sink : *m_sinks) {
        sink->release();
    }
    for (auto& entry : *m_categories) {
        delete entry.second;
    }
    for (const SinkList* list : m_sinkSnapshots) {
        delete list;
    }
}

CategoryRegistry* CategoryRegistry::instance()
{
    static CategoryRegistry* const registry = new CategoryRegistry();
    (void)kInstance;
    return registry;
}

Category* CategoryRegistry::getCategory(const String& name)
{
    SpinLockGuard guard(m_spinLock);
    return getCategoryUnlocked(name);
}

Category* CategoryRegistry::getCategoryUnlocked(const String& name)
{
    String key = Category::lowerCased(name);
    auto found = m_categories->find(key);
    if (found != m_categories->end() && found->second) {
        return found->second;
    }
    Category* parent = nullptr;
    String::size_type pos = name.rfind('.');
    // A dot at either end makes no parent; "a.b.c" recurses to "a.b", then "a". The recursion
    // stays unlocked because getCategory already holds the lock.
    if (pos != String::npos && pos != 0 && pos != name.length() - 1) {
        parent = getCategoryUnlocked(name.substr(0, pos));
    }
    Category* category = new Category(name, parent, this);
    (*m_categories)[key] = category;
    return category;
}

void CategoryRegistry::addSink(Sink* sink)
{
    SpinLockGuard guard(m_spinLock);
    sink->retain();
    m_sinks.append(sink);
    // Extends a copy, since another thread may be walking the current list. Relaxed suffices here
    // because writers hold the lock; the release store below makes the filled list visible to
    // sinks().
    SinkList* next = new SinkList(*m_currentSinks.load(std::memory_order_relaxed));
    next->push_back(sink);
    m_sinkSnapshots.push_back(next);
    m_currentSinks.store(next, std::memory_order_release);
}

} // namespace Ombrik::Talveen::Logging
