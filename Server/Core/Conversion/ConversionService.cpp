/*
 * Hands conversion orders and controls on to a ConversionServiceImpl that it holds through a
 * shared pointer. impl() copies that pointer under _lock and the call then runs on the copy
 * without the lock, so that shutdown cannot destroy the implementation while a call is inside it.
 * Once shutdown has taken the pointer, orders are refused, queries answer false or an empty state,
 * and control calls do nothing. The origin lookups go to the conversion history instead and do not
 * depend on the implementation.
 */
#include "Server/Core/Conversion/ConversionService.h"

#include "Server/Core/Conversion/ConversionHistory.h"
#include "Server/Core/Conversion/ConversionServiceImpl.h"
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
    : _conversionFolder(Foundation::Buffer(0), String()), _impl(std::make_shared<ConversionServiceImpl>())
{
}

ConversionService::~ConversionService()
{
    shutdown();
}

std::shared_ptr<ConversionServiceImpl> ConversionService::impl() const
{
    Poco::FastMutex::ScopedLock lock(_lock);
    return _impl;
}

Bookmark ConversionService::conversionFolder() const
{
    Poco::FastMutex::ScopedLock lock(_lock);
    // A copy, so that the caller keeps one consistent folder while another thread sets a new one.
    return _conversionFolder;
}

void ConversionService::setConversionFolder(const Bookmark& folder)
{
    Poco::FastMutex::ScopedLock lock(_lock);
    _conversionFolder = folder;
}

void ConversionService::shutdown()
{
    // The pointer is taken out under _lock, but the wait for the worker happens outside it, since
    // that wait can last and impl() and the folder accessors need the same lock. A second call,
    // such as the destructor's after an explicit shutdown, finds null and does nothing.
    std::shared_ptr<ConversionServiceImpl> taken;
    {
        Poco::FastMutex::ScopedLock lock(_lock);
        taken.swap(_impl);
    }
    if (taken && !taken->shutdown())
        // The worker still runs inside it: the implementation is left to it.
        new std::shared_ptr<ConversionServiceImpl>(taken);
}

ConversionService::InitConversionResult ConversionService::initConversion(const ConversionRequest& request)
{
    if (const auto service = impl())
        return service->initConversion(request);
    return InitConversionResult::refusal("The conversion service has stopped.");
}

ConversionService::ConversionState ConversionService::getState()
{
    if (const auto service = impl())
        return service->getState();
    return ConversionState();
}

bool ConversionService::isConverting(const ItemId& targetItemId) const
{
    // The empty id names no item and is answered here, without asking the implementation.
    if (targetItemId.isEmpty())
        return false;
    const auto service = impl();
    return service && service->isConverting(targetItemId);
}

bool ConversionService::isQueued(const ItemId& targetItemId) const
{
    if (targetItemId.isEmpty())
        return false;
    const auto service = impl();
    return service && service->isQueued(targetItemId);
}

ConversionService::OriginalItemInfo ConversionService::getOriginalItemInfo(const ItemId& targetItemId) const
{
    if (targetItemId.isEmpty())
        return OriginalItemInfo();
    Foundation::Set<ItemId> targets;
    targets.insert(targetItemId);
    // A batch of one; the default turns a target without history into an empty OriginalItemInfo.
    return getOriginalItemInfo(targets).get(targetItemId, OriginalItemInfo());
}

Foundation::Map<ItemId, ConversionService::OriginalItemInfo> ConversionService::getOriginalItemInfo(
    const Foundation::Set<ItemId>& targetItemIds) const
{
    return Foundation::Map<ItemId, OriginalItemInfo>(ConversionHistory::instance().loadOriginalItemInfo(targetItemIds));
}

void ConversionService::stopConversion(const ItemId& targetItemId, bool keep)
{
    if (const auto service = impl())
        service->stopConversion(targetItemId, keep);
}

void ConversionService::pauseConversion()
{
    if (const auto service = impl())
        service->pauseConversion();
}

void ConversionService::resumeConversion()
{
    if (const auto service = impl())
        service->resumeConversion();
}

void ConversionService::reorderConversionQueue(const Foundation::List<ItemId>& targetItemIds)
{
    if (const auto service = impl())
        service->reorderConversionQueue(targetItemIds);
}

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
