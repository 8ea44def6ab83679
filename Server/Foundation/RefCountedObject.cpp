/*
 * Changes the count only under the spin lock, so exactly one release sees it at 1 and goes on to
 * destroy the object.
 */
#include "Server/Foundation/RefCountedObject.h"

#include "Server/Foundation/SpinLockGuard.h"

namespace Ombrik::Foundation {

bool RefCountedObject::retain()
{
    SpinLockGuard guard(m_lock);
    if (m_count == kDyingMark) {
        return false;
    }
    ++m_count;
    return true;
}

void RefCountedObject::release()
{
    bool last = false;
    {
        SpinLockGuard guard(m_lock);
        if (m_count == kDyingMark) {
            return;
        }
        if (m_count == 1) {
            m_count = kDyingMark;
            last = true;
        } else {
            --m_count;
        }
    }
    if (last) {
        // Runs after the guard's scope, because the guard still has to unlock m_lock, a member of
        // the object being deleted.
        deleteThis();
    }
}

void RefCountedObject::deleteThis()
{
    delete this;
}

RefCountedObject::~RefCountedObject() = default;

std::int32_t RefCountedObject::referenceCount() const
{
    SpinLockGuard guard(m_lock);
    return m_count;
}

} // namespace Ombrik::Foundation
