#pragma once

#include "Server/Foundation/SpinLock.h"
#include "Server/Foundation/SpinLockGuard.h"

#include <Poco/Exception.h>

namespace Ombrik::Foundation {

// Holder of a lazily created process-wide object. The first get constructs the instance
// under the holder's spin lock (other callers wait for it, so the constructor must not
// call get of the same holder); release deletes it, and from then on get throws
// Poco::NotFoundException "Singleton has already been released!". Meant as a static object;
// its destructor releases whatever it still holds.
template <class T>
class SingletonHolder
{
public:
    constexpr SingletonHolder() noexcept = default;
    SingletonHolder(const SingletonHolder&) = delete;
    SingletonHolder& operator=(const SingletonHolder&) = delete;

    ~SingletonHolder() { release(); }

    T* get()
    {
        spinLockAcquire(m_lock);
        if (m_released) {
            spinLockRelease(m_lock);
            throw Poco::NotFoundException("Singleton has already been released!");
        }
        if (!m_instance) {
            try {
                m_instance = new T();
            } catch (...) {
                spinLockRelease(m_lock);
                throw;
            }
        }
        T* instance = m_instance;
        spinLockRelease(m_lock);
        return instance;
    }

    // Deletes the instance outside the lock; a released holder never creates one again.
    void release()
    {
        T* instance = nullptr;
        {
            SpinLockGuard guard(m_lock);
            instance = m_instance;
            m_instance = nullptr;
            m_released = true;
        }
        delete instance;
    }

    // Test hook: deletes the instance as release does, but leaves the holder usable, so that
    // the next get creates a new instance as a fresh process would. Nothing may still use the
    // old one.
    void resetForTesting()
    {
        T* instance = nullptr;
        {
            SpinLockGuard guard(m_lock);
            instance = m_instance;
            m_instance = nullptr;
        }
        delete instance;
    }

private:
    T* m_instance = nullptr;
    SpinLockWord m_lock{0};
    bool m_released = false;
};

} // namespace Ombrik::Foundation
