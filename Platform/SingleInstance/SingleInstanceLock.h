#pragma once

#include <string>

namespace Ombrik {
namespace Platform {

// Guards one running instance per user in place of a named mutex: an exclusive flock on a lock
// file. The lock goes with its process, also when that crashes, and is not inherited by the
// programs it starts.
class SingleInstanceLock
{
public:
    // Makes the file's folders (mode 0700) and the file (0600) when missing and tries the lock
    // without waiting.
    explicit SingleInstanceLock(const std::string& path);
    // Releases the lock.
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    // True when this object holds the lock; false when another holds it or the file could not
    // be opened.
    bool isHeld() const { return descriptor >= 0; }

private:
    int descriptor = -1;
};

} // namespace Platform
} // namespace Ombrik
