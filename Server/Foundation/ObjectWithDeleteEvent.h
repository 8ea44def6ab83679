#pragma once

#include "Server/Foundation/SyncEvent.h"
#include "Server/Foundation/TypeList.h"

namespace Ombrik::Foundation {

// An object that announces its destruction: its delete event fires with the address of the
// object's RefCountedObjectWithDeleteEvent part.
class ObjectWithDeleteEvent
{
public:
    using DeleteEvent = SyncEvent<void, TypeList<void*, NullType>>;

    virtual DeleteEvent& getDeleteEvent() = 0;

protected:
    ~ObjectWithDeleteEvent() = default;
};

} // namespace Ombrik::Foundation
