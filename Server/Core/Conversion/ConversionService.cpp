#include "Server/Core/Conversion/ConversionService.h"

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

bool ConversionService::isConverting(const ItemId&) const
{
    return false;
}

ConversionService::OriginalItemInfo ConversionService::getOriginalItemInfo(const ItemId&) const
{
    return OriginalItemInfo();
}

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
