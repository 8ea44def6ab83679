#include "Server/Core/Conversion/ConversionService.h"

#include "Server/Core/Conversion/ConversionHistory.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/SingletonHolder.h"

namespace Ombrik {
namespace Talveen {
namespace Model {

using Foundation::Bookmark;
using Foundation::String;

namespace {
Foundation::SingletonHolder<ConversionService> holder;
}

ConversionService& ConversionService::instance()
{
    return *holder.get();
}

void ConversionService::releaseInstance()
{
    holder.release();
}

String ConversionService::getConvertedFilesShareName()
{
    return String("ConvertedFilesShare");
}

ConversionService::ConversionService()
    : _conversionFolder(Foundation::Buffer(0), String())
{
}

Bookmark ConversionService::conversionFolder() const
{
    Poco::FastMutex::ScopedLock lock(_lock);
    return _conversionFolder;
}

void ConversionService::setConversionFolder(const Bookmark& folder)
{
    Poco::FastMutex::ScopedLock lock(_lock);
    _conversionFolder = folder;
}

bool ConversionService::isConverting(const ItemId& itemId) const
{
    Poco::FastMutex::ScopedLock lock(_lock);
    return !itemId.isEmpty() && _converting == itemId;
}

bool ConversionService::isQueued(const ItemId& itemId) const
{
    Poco::FastMutex::ScopedLock lock(_lock);
    if (itemId.isEmpty())
        return false;
    for (const ItemId& queued : _queued)
    {
        if (queued == itemId)
            return true;
    }
    return false;
}

ConversionService::OriginalItemInfo ConversionService::getOriginalItemInfo(const ItemId& itemId) const
{
    if (itemId.isEmpty())
        return OriginalItemInfo();
    Foundation::Set<ItemId> targets;
    targets.insert(itemId);
    const Foundation::Map<ItemId, OriginalItemInfo> origins(ConversionHistory::instance().loadOriginalItemInfo(targets));
    return origins.get(itemId, OriginalItemInfo());
}

void ConversionService::setStateForTesting(const ItemId& converting, const Foundation::Vector<ItemId>& queued)
{
    Poco::FastMutex::ScopedLock lock(_lock);
    _converting = converting;
    _queued = queued;
}

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
