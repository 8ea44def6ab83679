#pragma once

namespace Ombrik::Foundation {

// Ownership policy over a reference-counted target. As storage policy the callback holds a
// reference for its whole life; as call policy a call retains the target first and is
// skipped when the target is being destroyed.
template <class T>
struct ReferenceOwnershipPolicy
{
    // The result is not examined: a dying target is released later without effect.
    static void store(T* target) { target->retain(); }
    static void dispose(T* target) { target->release(); }
    static bool lock(T* target) { return target->retain(); }
    static void unlock(T* target) { target->release(); }
};

} // namespace Ombrik::Foundation
