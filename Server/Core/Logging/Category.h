#pragma once

#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Logging {

class CategoryRegistry;
class Message;

// A named logging category in a dot hierarchy ("core.trackerService.retriever" has the
// parent "core.trackerService"). Created only by its registry and lives as long as it.
class Category
{
public:
    Category(const Foundation::String& name, Category* parent, CategoryRegistry* registry);

    Category(const Category&) = delete;
    Category& operator=(const Category&) = delete;

    // Hands the message to every sink of the registry, in order of addition, on the calling
    // thread. Filters nothing.
    void log(const Message& message) const;

    const Foundation::String& name() const noexcept { return m_name; }
    // The name lower-cased byte by byte; the registry's key.
    const Foundation::String& lowerName() const noexcept { return m_lowerName; }
    Category* parent() const noexcept { return m_parent; }

    static Foundation::String lowerCased(const Foundation::String& name);

private:
    Foundation::String m_name;
    Foundation::String m_lowerName;
    Category* m_parent;
    CategoryRegistry* m_registry;
};

} // namespace Ombrik::Talveen::Logging
