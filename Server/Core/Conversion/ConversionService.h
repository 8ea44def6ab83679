#pragma once

#include "Server/Core/Model/ItemId.h"
#include "Server/Foundation/Bookmark.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Mutex.h>

namespace Ombrik {
namespace Talveen {
namespace Model {

// The offline conversion service: writes converted files into its conversion folder.
// One process-wide instance.
class ConversionService
{
public:
    static ConversionService& instance();
    static void releaseInstance();

    class ConversionRequest;

    // The name of the share that holds the converted files.
    static Foundation::String getConvertedFilesShareName();

    // The folder converted files are written to, as the sharing configuration hands it over.
    Foundation::Bookmark conversionFolder() const;
    void setConversionFolder(const Foundation::Bookmark& folder);

    // Where a converted file came from: the item it was converted from and that item's
    // resource hash.
    struct OriginalItemInfo
    {
        ItemId itemId;
        Foundation::String resourceHash;
    };

    // Whether the conversion that runs now writes the item's file; nothing runs yet, so false
    // unless a test set the state.
    bool isConverting(const ItemId& itemId) const;
    // Whether a conversion waiting in the queue has the item as its target.
    bool isQueued(const ItemId& itemId) const;
    // The origin of a converted file from the conversion history; the empty id and an empty
    // hash when the history has no conversion with this target.
    OriginalItemInfo getOriginalItemInfo(const ItemId& itemId) const;

    // Stand-in for the conversion worker, which does not run here yet: the target of the
    // running conversion (the empty id for none) and the targets waiting in the queue.
    void setStateForTesting(const ItemId& converting, const Foundation::Vector<ItemId>& queued);

    ConversionService();
    ConversionService(const ConversionService&) = delete;
    ConversionService& operator=(const ConversionService&) = delete;

private:
    mutable Poco::FastMutex _lock;
    Foundation::Bookmark _conversionFolder;
    ItemId _converting;
    Foundation::Vector<ItemId> _queued;
};

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
