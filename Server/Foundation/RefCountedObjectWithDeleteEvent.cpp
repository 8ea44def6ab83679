/*
 * Fires the delete event while the event member itself still exists.
 */
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"

namespace Ombrik::Foundation {

RefCountedObjectWithDeleteEvent::~RefCountedObjectWithDeleteEvent()
{
    m_deleteEvent.fire(static_cast<void*>(this));
}

} // namespace Ombrik::Foundation
