#pragma once

#include "Server/Foundation/List.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/SpinLock.h"
#include "Server/Foundation/String.h"

#include <atomic>
#include <vector>

namespace Ombrik::Talveen::Logging {

class Category;
class Sink;

// Owns the categories and holds the sinks. The process-wide registry (instance()) is made
// during static initialisation and never destroyed; tests may make their own.
class CategoryRegistry
{
public:
    using SinkList = std::vector<Sink*>;

    CategoryRegistry();
    // Releases each sink once and deletes each category.
    ~CategoryRegistry();

    CategoryRegistry(const CategoryRegistry&) = delete;
    CategoryRegistry& operator=(const CategoryRegistry&) = delete;

    static CategoryRegistry* instance();

    // The category of the name, made (with its missing ancestors) on first use. Names that
    // are equal ignoring case give the same category. Never null.
    Category* getCategory(const Foundation::String& name);
    // The same without taking the lock.
    Category* getCategoryUnlocked(const Foundation::String& name);

    // Retains the sink and appends it. Sinks are never removed.
    void addSink(Sink* sink);

    // The sinks in order of addition. The list stays valid and unchanged for the life of the
    // registry, so it can be walked while another thread adds a sink.
    const SinkList& sinks() const noexcept { return *m_currentSinks.load(std::memory_order_acquire); }

private:
    Foundation::List<Sink*> m_sinks;
    Foundation::Map<Foundation::String, Category*> m_categories;
    Foundation::SpinLockWord m_spinLock{0};
    // Every list published so far; a logging thread may still walk an older one.
    std::vector<const SinkList*> m_sinkSnapshots;
    std::atomic<const SinkList*> m_currentSinks;
};

} // namespace Ombrik::Talveen::Logging
