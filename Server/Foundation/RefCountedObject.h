#pragma once

#include "Server/Foundation/SpinLock.h"

#include <cstdint>

namespace Ombrik::Foundation {

// Base of every shared object: an intrusive reference count guarded by a per-object
// spin lock. The creator owns the first reference. When the last reference is given
// back the count jumps to the dying mark, after which no reference can be taken again;
// weak references and callback holders rely on that to detect an object being destroyed.
class RefCountedObject
{
public:
    static constexpr std::int32_t kDyingMark = -42;

    RefCountedObject() noexcept = default;
    // A copy is a new object with its own single reference.
    RefCountedObject(const RefCountedObject&) noexcept {}
    RefCountedObject& operator=(const RefCountedObject&) noexcept { return *this; }

    // Takes one more reference; false when the object is dying.
    virtual bool retain();
    // Gives one reference back; the last one destroys the object through deleteThis,
    // outside the lock. Does nothing on a dying object.
    virtual void release();
    // Destroys the object; subclasses override it to destroy themselves later or elsewhere.
    virtual void deleteThis();
    virtual ~RefCountedObject();

    // The current count (kDyingMark once the last reference is gone).
    std::int32_t referenceCount() const;

private:
    mutable SpinLockWord m_lock{0};
    std::int32_t m_count = 1;
};

} // namespace Ombrik::Foundation
