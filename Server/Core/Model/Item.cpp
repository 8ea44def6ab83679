/*
 * Defines Item's special members and media information accessors where MediaInfo is a complete
 * type, as releasing its reference may require.
 */
#include "Server/Core/Model/Item.h"

#include "Server/Core/Model/MediaInfo.h"

namespace Ombrik::Talveen::Model {

Item::Item() = default;

Item::~Item() = default;

Foundation::AutoPtr<MediaInfo> Item::getMediaInfo() const
{
    return mediaInfo;
}

void Item::setMediaInfo(const Foundation::AutoPtr<MediaInfo>& value)
{
    mediaInfo = value;
}

} // namespace Ombrik::Talveen::Model
