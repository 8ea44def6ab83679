// GLib's mutexes, condition variables and one-time initialisation, as ThreadSanitizer sees
// them. GLib locks through futexes of its own, not pthread, so without this ThreadSanitizer
// knows nothing of GST_OBJECT_LOCK, pad stream locks or a task's condition variable, and
// reports every field they guard as raced. The definitions below take the place of GLib's for
// callers outside libglib (our code, GStreamer and its plug-ins call GLib through its PLT),
// call GLib's own through dlsym (RTLD_NEXT) and tell ThreadSanitizer what they did. GLib's
// calls inside libglib (its main contexts, queues and thread pools) are bound within the
// library and stay unseen.

#include <glib.h>
#include <sanitizer/tsan_interface.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

template <typename Function>
Function real(const char* name)
{
    void* found = ::dlsym(RTLD_NEXT, name);
    if (!found) {
        std::fprintf(stderr, "ThreadSanitizer GLib locks: %s not found\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

// GLib's function of the same name and type as the one being defined.
#define OMBRIK_REAL(name) \
    static const auto real_##name = real<decltype(&name)>(#name)

constexpr unsigned kRecursive = __tsan_mutex_write_reentrant;
constexpr unsigned kReaders = __tsan_mutex_read_reentrant | __tsan_mutex_read_lock;

template <typename Lock>
void lockWith(Lock lock, void* mutex, unsigned flags)
{
    __tsan_mutex_pre_lock(mutex, flags);
    lock();
    __tsan_mutex_post_lock(mutex, flags, 0);
}

template <typename TryLock>
gboolean tryLockWith(TryLock tryLock, void* mutex, unsigned flags)
{
    __tsan_mutex_pre_lock(mutex, flags | __tsan_mutex_try_lock);
    const gboolean locked = tryLock();
    __tsan_mutex_post_lock(mutex, flags | __tsan_mutex_try_lock | (locked ? 0 : __tsan_mutex_try_lock_failed), 0);
    return locked;
}

template <typename Unlock>
void unlockWith(Unlock unlock, void* mutex, unsigned flags)
{
    __tsan_mutex_pre_unlock(mutex, flags);
    unlock();
    __tsan_mutex_post_unlock(mutex, flags);
}

} // namespace

extern "C" {

void g_mutex_lock(GMutex* mutex)
{
    OMBRIK_REAL(g_mutex_lock);
    lockWith([&] { real_g_mutex_lock(mutex); }, mutex, 0);
}

gboolean g_mutex_trylock(GMutex* mutex)
{
    OMBRIK_REAL(g_mutex_trylock);
    return tryLockWith([&] { return real_g_mutex_trylock(mutex); }, mutex, 0);
}

void g_mutex_unlock(GMutex* mutex)
{
    OMBRIK_REAL(g_mutex_unlock);
    unlockWith([&] { real_g_mutex_unlock(mutex); }, mutex, 0);
}

void g_rec_mutex_lock(GRecMutex* mutex)
{
    OMBRIK_REAL(g_rec_mutex_lock);
    lockWith([&] { real_g_rec_mutex_lock(mutex); }, mutex, kRecursive);
}

gboolean g_rec_mutex_trylock(GRecMutex* mutex)
{
    OMBRIK_REAL(g_rec_mutex_trylock);
    return tryLockWith([&] { return real_g_rec_mutex_trylock(mutex); }, mutex, kRecursive);
}

void g_rec_mutex_unlock(GRecMutex* mutex)
{
    OMBRIK_REAL(g_rec_mutex_unlock);
    unlockWith([&] { real_g_rec_mutex_unlock(mutex); }, mutex, 0);
}

void g_rw_lock_writer_lock(GRWLock* lock)
{
    OMBRIK_REAL(g_rw_lock_writer_lock);
    lockWith([&] { real_g_rw_lock_writer_lock(lock); }, lock, 0);
}

gboolean g_rw_lock_writer_trylock(GRWLock* lock)
{
    OMBRIK_REAL(g_rw_lock_writer_trylock);
    return tryLockWith([&] { return real_g_rw_lock_writer_trylock(lock); }, lock, 0);
}

void g_rw_lock_writer_unlock(GRWLock* lock)
{
    OMBRIK_REAL(g_rw_lock_writer_unlock);
    unlockWith([&] { real_g_rw_lock_writer_unlock(lock); }, lock, 0);
}

void g_rw_lock_reader_lock(GRWLock* lock)
{
    OMBRIK_REAL(g_rw_lock_reader_lock);
    lockWith([&] { real_g_rw_lock_reader_lock(lock); }, lock, kReaders);
}

gboolean g_rw_lock_reader_trylock(GRWLock* lock)
{
    OMBRIK_REAL(g_rw_lock_reader_trylock);
    return tryLockWith([&] { return real_g_rw_lock_reader_trylock(lock); }, lock, kReaders);
}

void g_rw_lock_reader_unlock(GRWLock* lock)
{
    OMBRIK_REAL(g_rw_lock_reader_unlock);
    unlockWith([&] { real_g_rw_lock_reader_unlock(lock); }, lock, __tsan_mutex_read_lock);
}

// GLib releases and takes the mutex inside libglib, unseen: both are told here. What a
// signalling thread did before g_cond_signal happens before the waiter's return, also when
// it signals without holding the mutex.
void g_cond_wait(GCond* cond, GMutex* mutex)
{
    OMBRIK_REAL(g_cond_wait);
    __tsan_mutex_pre_unlock(mutex, 0);
    __tsan_mutex_post_unlock(mutex, 0);
    real_g_cond_wait(cond, mutex);
    __tsan_mutex_pre_lock(mutex, 0);
    __tsan_mutex_post_lock(mutex, 0, 0);
    __tsan_acquire(cond);
}

gboolean g_cond_wait_until(GCond* cond, GMutex* mutex, gint64 endTime)
{
    OMBRIK_REAL(g_cond_wait_until);
    __tsan_mutex_pre_unlock(mutex, 0);
    __tsan_mutex_post_unlock(mutex, 0);
    const gboolean signalled = real_g_cond_wait_until(cond, mutex, endTime);
    __tsan_mutex_pre_lock(mutex, 0);
    __tsan_mutex_post_lock(mutex, 0, 0);
    __tsan_acquire(cond);
    return signalled;
}

void g_cond_signal(GCond* cond)
{
    OMBRIK_REAL(g_cond_signal);
    __tsan_release(cond);
    real_g_cond_signal(cond);
}

void g_cond_broadcast(GCond* cond)
{
    OMBRIK_REAL(g_cond_broadcast);
    __tsan_release(cond);
    real_g_cond_broadcast(cond);
}

// g_once_init_enter's fast path is an atomic load in the caller's code; the thread that
// initialised publishes through g_once_init_leave.
gboolean(g_once_init_enter)(volatile void* location)
{
    OMBRIK_REAL(g_once_init_enter);
    const gboolean initialise = real_g_once_init_enter(location);
    __tsan_acquire(const_cast<void*>(location));
    return initialise;
}

void(g_once_init_leave)(volatile void* location, gsize result)
{
    OMBRIK_REAL(g_once_init_leave);
    __tsan_release(const_cast<void*>(location));
    real_g_once_init_leave(location, result);
}

} // extern "C"
