#pragma once

#include <atomic>
#include <cstdint>

namespace Ombrik::Foundation {

// A spin lock word: 0 free, 1 taken. Guards sections of a few instructions only
// (reference counts, singleton holders, callback lists), so waiting never sleeps.
using SpinLockWord = std::atomic<std::int32_t>;

// Takes the word by repeated atomic exchange with 1 until its previous value was not 1.
void spinLockAcquire(SpinLockWord& word) noexcept;

// Frees the word by an atomic exchange with 0.
void spinLockRelease(SpinLockWord& word) noexcept;

} // namespace Ombrik::Foundation
