#include "Server/Foundation/SpinLock.h"

#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Ombrik::Foundation {

namespace {

inline void cpuPause() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// After this many failed exchanges the waiter also yields its time slice, so a holder
// that was preempted gets to run on a busy machine.
constexpr int kSpinsBeforeYield = 64;

} // namespace

void spinLockAcquire(SpinLockWord& word) noexcept
{
    int spins = 0;
    while (word.exchange(1, std::memory_order_seq_cst) == 1) {
        cpuPause();
        if (++spins == kSpinsBeforeYield) {
            spins = 0;
            std::this_thread::yield();
        }
    }
}

void spinLockRelease(SpinLockWord& word) noexcept
{
    word.exchange(0, std::memory_order_seq_cst);
}

} // namespace Ombrik::Foundation
