#pragma once

#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>

namespace Ombrik::Talveen::Model {

// What an indexing run is doing, for other threads to read: the path of the file being
// indexed, empty when none.
class IndexingProgress
{
public:
    void setCurrentItem(const Foundation::String& path)
    {
        Poco::Mutex::ScopedLock lock(mutex);
        currentItem = path;
    }

    Foundation::String getCurrentItem() const
    {
        Poco::Mutex::ScopedLock lock(mutex);
        return currentItem;
    }

private:
    Foundation::String currentItem;
    mutable Poco::Mutex mutex;
};

} // namespace Ombrik::Talveen::Model
