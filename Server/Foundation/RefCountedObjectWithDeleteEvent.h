#pragma once

#include "Server/Foundation/ObjectWithDeleteEvent.h"
#include "Server/Foundation/RefCountedObject.h"

namespace Ombrik::Foundation {

// Base of reference-counted objects that weak references and observers may watch: fires
// its delete event from its destructor, after the derived destructors have run. When the
// object dies through its last release, every retain fails by then.
class RefCountedObjectWithDeleteEvent : public virtual RefCountedObject, public virtual ObjectWithDeleteEvent
{
public:
    RefCountedObjectWithDeleteEvent() = default;
    ~RefCountedObjectWithDeleteEvent() override;

    DeleteEvent& getDeleteEvent() override { return m_deleteEvent; }

private:
    DeleteEvent m_deleteEvent;
};

} // namespace Ombrik::Foundation
