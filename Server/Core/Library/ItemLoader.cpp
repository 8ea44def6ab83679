#include "Server/Core/Library/ItemLoader.h"

#include <Poco/Mutex.h>

namespace Ombrik::Talveen::Model {

namespace {

// Registration runs while servers may already accept connections, so every access to the
// list is under the lock; loaders are called outside it.
struct Registry
{
    Poco::FastMutex lock;
    Foundation::Vector<ItemLoader*> loaders;
};

Registry& registry()
{
    static Registry* instance = new Registry;
    return *instance;
}

} // namespace

void ItemLoader::registerLoader(ItemLoader* loader)
{
    Registry& r = registry();
    Poco::FastMutex::ScopedLock guard(r.lock);
    r.loaders->push_back(loader);
}

Foundation::Vector<ItemLoader*> ItemLoader::getLoaders()
{
    Registry& r = registry();
    Poco::FastMutex::ScopedLock guard(r.lock);
    return r.loaders;
}

ItemLoader* ItemLoader::findLoader(const ItemId& itemId)
{
    // The empty id is the top level of every loader, not an item that one of them owns.
    if (itemId.isEmpty())
        return nullptr;
    for (ItemLoader* loader : getLoaders())
    {
        if (loader && loader->canLoad(itemId))
            return loader;
    }
    return nullptr;
}

Foundation::String pathForItemId(const ItemId& itemId)
{
    ItemLoader* loader = ItemLoader::findLoader(itemId);
    return loader ? loader->getFilePath(itemId) : Foundation::String();
}

} // namespace Ombrik::Talveen::Model
