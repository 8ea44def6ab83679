#pragma once

#include "Server/Core/Model/Item.h"
#include "Server/Core/Model/ItemId.h"
#include "Server/Core/Model/Value.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

namespace Ombrik::Talveen::Model {

// Turns item ids into items: the item itself, its children and a few result properties.
// Loaders are registered once at start-up in the process-wide registry and live as long as
// the process; every operation but canLoad may be called from many threads at once.
class ItemLoader
{
public:
    // What the caller asks of a load: settings by key ("MaxImageWidth", "LoadChildren",
    // "ChildrenTag" …) and on whose behalf it runs. A plain value.
    class LoadSettings : public Foundation::Map<Foundation::String, Value>
    {
    public:
        Foundation::String userId;
        double clientVersion = 0;
        // Skips the loader's access check for this load.
        bool accessGranted = false;
    };

    // Receives what a load delivers; the caller implements it. Called on the loading thread.
    // Never destroyed through this interface.
    class LoadResult
    {
    public:
        // False once the caller no longer wants the result; the loader stops at the next child.
        virtual bool isActive() = 0;
        // True once the caller's time limit has passed; the loader drops slow work then.
        virtual bool shouldSendPartialResult() = 0;
        virtual void setItem(const Foundation::AutoPtr<Item>& item) = 0;
        virtual void setExpectedChildrenCount(int count) = 0;
        virtual void addChild(const Foundation::AutoPtr<Item>& child) = 0;
        // "ErrorMessage", "ChildrenTag" or "ChildrenNotModified".
        virtual void setProperty(const Foundation::String& key, const Value& value) = 0;
        // Whether the children may carry their media information as text (Item's
        // MediaInfoText) in place of the object: for a caller that only writes them out.
        virtual bool takesMediaInfoText() { return false; }

    protected:
        ~LoadResult() = default;
    };

    // Told when what a load showed has changed; destroyed by removeWatcher.
    class ModificationWatcher
    {
    public:
        virtual void notify() = 0;
        virtual ~ModificationWatcher() = default;
    };

    // The JSON methods over the loaders ("listTopLevelItems", "loadItems", "cancelItemLoad").
    class JsonHandler;

    // Whether the id belongs to this loader; looks only at the id and takes no lock.
    virtual bool canLoad(const ItemId& itemId) = 0;
    // Loads the item, or the top-level items for the empty id, into the result. Failures are
    // reported as the result property "ErrorMessage", never thrown.
    virtual void load(const ItemId& itemId, const LoadSettings& settings, LoadResult* result,
                      ModificationWatcher* watcher) = 0;
    // Forgets every registration of the watcher and destroys it.
    virtual void removeWatcher(ModificationWatcher* watcher) = 0;
    virtual bool hasAccess(const ItemId& itemId, const Foundation::String& userId) = 0;
    virtual Foundation::String getFilePath(const ItemId& itemId) = 0;
    // Cuts short slow work started for the item.
    virtual void cancelLoad(const ItemId& itemId) = 0;
    virtual ~ItemLoader() = default;

    // Appends the loader to the registry, which holds it as a plain pointer.
    static void registerLoader(ItemLoader* loader);
    // A copy of the registry in registration order.
    static Foundation::Vector<ItemLoader*> getLoaders();
    // The first registered loader that accepts the id, or null (always for the empty id).
    static ItemLoader* findLoader(const ItemId& itemId);
};

// The local file path of the item, through the loader that owns it; empty when none does.
Foundation::String pathForItemId(const ItemId& itemId);

} // namespace Ombrik::Talveen::Model
