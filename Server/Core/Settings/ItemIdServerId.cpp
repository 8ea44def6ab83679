// The item-id constructor that needs this server's identity lives with the settings, which
// hold the server id, so that the model library stays below them.
#include "Server/Core/Model/ItemId.h"
#include "Server/Core/Settings/InfoUtil.h"

namespace Ombrik::Talveen::Model {

ItemId::ItemId(const Foundation::String& loaderId)
    : loaderId(loaderId), serverId(Core::InfoUtil::instance().publicServerId())
{
}

} // namespace Ombrik::Talveen::Model
