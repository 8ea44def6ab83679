/*
 * Holds at most one item per result; storing a null item leaves the slot open for a later call.
 */
#include "Server/Core/Library/SimpleLoadResult.h"

#include <Poco/Exception.h>

namespace Ombrik::Talveen::Model {

void SimpleLoadResult::setItem(const Foundation::AutoPtr<Item>& newItem)
{
    if (item)
        throw Poco::IllegalStateException("Result item can only be set once");
    item = newItem;
}

} // namespace Ombrik::Talveen::Model
