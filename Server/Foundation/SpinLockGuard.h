#pragma once

#include "Server/Foundation/SpinLock.h"

namespace Ombrik::Foundation {

// Holds a spin lock word for the lifetime of the guard.
class SpinLockGuard
{
public:
    explicit SpinLockGuard(SpinLockWord& word) noexcept : m_word(word) { spinLockAcquire(m_word); }
    ~SpinLockGuard() { spinLockRelease(m_word); }

    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
    SpinLockWord& m_word;
};

} // namespace Ombrik::Foundation
