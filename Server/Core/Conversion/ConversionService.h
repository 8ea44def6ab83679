#pragma once

#include "Server/Core/Model/ItemId.h"
#include "Server/Foundation/Bookmark.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>

#include <memory>

namespace Ombrik {
namespace Talveen {
namespace Model {

class ConversionServiceImpl;

// The offline conversion service: converts ordered items one at a time into MP4 files of the
// converted-files share, publishes its progress in the manager state and keeps the history of
// what was converted from what. One process-wide instance; every operation goes to its
// implementation, which shutdown removes.
class ConversionService
{
public:
    class ConversionRequest;
    class ConversionItem;
    struct ConversionState;
    struct InitConversionResult;
    // The five methods of the JSON endpoint that order and steer conversions.
    class JsonHandler;

    // Where a converted file came from: the item it was converted from and that item's
    // resource hash.
    struct OriginalItemInfo
    {
        ItemId itemId;
        Foundation::String resourceHash;
    };

    static ConversionService& instance();
    static void releaseInstance();

    // The name of the share that holds the converted files.
    static Foundation::String getConvertedFilesShareName();

    // The folder converted files are written to, as the sharing configuration hands it over.
    Foundation::Bookmark conversionFolder() const;
    void setConversionFolder(const Foundation::Bookmark& folder);

    // Stops the worker (a running conversion is left as it is) and drops the implementation;
    // afterwards orders are refused and the state is empty.
    void shutdown();

    // Checks, matches and names the order and queues it when it is new.
    InitConversionResult initConversion(const ConversionRequest& request);
    ConversionState getState();
    // Whether the conversion that runs now writes the item's file.
    bool isConverting(const ItemId& targetItemId) const;
    // Whether a conversion waiting in the queue has the item as its target.
    bool isQueued(const ItemId& targetItemId) const;
    // The origin of a converted file from the conversion history; the empty id and an empty
    // hash when the history has no conversion with this target.
    OriginalItemInfo getOriginalItemInfo(const ItemId& targetItemId) const;
    Foundation::Map<ItemId, OriginalItemInfo> getOriginalItemInfo(const Foundation::Set<ItemId>& targetItemIds) const;
    // keep completes what was written as a shorter file; otherwise the file is deleted.
    void stopConversion(const ItemId& targetItemId, bool keep);
    void pauseConversion();
    void resumeConversion();
    // The named queued items take the places of named items in the given order.
    void reorderConversionQueue(const Foundation::List<ItemId>& targetItemIds);

    ConversionService();
    ~ConversionService();
    ConversionService(const ConversionService&) = delete;
    ConversionService& operator=(const ConversionService&) = delete;

private:
    mutable Poco::FastMutex _lock;
    Foundation::Bookmark _conversionFolder;
    // Shared with the callers of the moment, so that shutdown never pulls it from under one.
    std::shared_ptr<ConversionServiceImpl> impl() const;
    std::shared_ptr<ConversionServiceImpl> _impl;
};

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
