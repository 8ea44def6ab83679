#pragma once

namespace Ombrik::Foundation {

// Ownership policy that never touches the target: as storage policy the callback keeps a
// plain pointer, as call policy every call may go ahead. The owner of the target has to
// make it outlive every call that can still happen.
template <class T>
struct DoNothingOwnershipPolicy
{
    static void store(T*) {}
    static void dispose(T*) {}
    static bool lock(T*) { return true; }
    static void unlock(T*) {}
};

} // namespace Ombrik::Foundation
