#pragma once

#include "Server/Foundation/Callback.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/SpinLockGuard.h"

#include <Poco/Types.h>

#include <utility>

namespace Ombrik::Foundation {

// A thread-safe list of callbacks, registered by id, that are all called when the event is
// fired. Firing binds the arguments to a snapshot of the registrations and hands it to
// dispatch; no lock of the event is held while a callback runs.
template <class R, class Args, class Unused = void>
class EventBase
{
public:
    using CallbackType = Callback<R, Args>;

    struct CallbackRecord
    {
        CallbackType callback;
        Poco::Int64 id;
    };

    struct BoundCallbackRecord
    {
        Callback<R> callback;
        Poco::Int64 id;
    };

    EventBase() = default;
    EventBase(const EventBase&) = delete;
    EventBase& operator=(const EventBase&) = delete;
    // Releases every registration without firing.
    virtual ~EventBase() = default;

    // Registers a copy of the callback; ids start at 1 and are never reused.
    Poco::Int64 addCallback(const CallbackType& callback)
    {
        SpinLockGuard guard(m_spinLock);
        ++m_nextId;
        m_callbacks.append(CallbackRecord{callback, m_nextId});
        return m_nextId;
    }

    // Removes the registration; an unknown id is ignored. The callback is released outside
    // the lock, since that may destroy its target.
    void removeCallback(Poco::Int64 id)
    {
        List<CallbackRecord> removed;
        {
            SpinLockGuard guard(m_spinLock);
            for (auto it = m_callbacks->begin(); it != m_callbacks->end(); ++it) {
                if (it->id == id) {
                    removed->splice(removed->end(), *m_callbacks, it);
                    break;
                }
            }
        }
    }

    // Calls every callback registered now with the arguments (see dispatch). An exception of
    // a callback stops the delivery and reaches the caller.
    template <class... X>
    void fire(const X&... args)
    {
        List<BoundCallbackRecord> snapshot;
        {
            SpinLockGuard guard(m_spinLock);
            for (const CallbackRecord& record : m_callbacks) {
                snapshot.append(BoundCallbackRecord{bindAll(record.callback, args...), record.id});
            }
        }
        dispatch(snapshot);
    }

protected:
    virtual void dispatch(List<BoundCallbackRecord>& snapshot) = 0;

    // Finds the registration of id and, when there is one, makes local share its bound form
    // and locks its target, all under the lock. False when the entry must be skipped.
    bool prepareCall(const BoundCallbackRecord& entry, Callback<R>& local)
    {
        SpinLockGuard guard(m_spinLock);
        for (const CallbackRecord& record : m_callbacks) {
            if (record.id == entry.id) {
                local = entry.callback;
                return local.lockForCall();
            }
        }
        return false;
    }

private:
    template <class C>
    static auto bindAll(const C& callback)
    {
        return callback;
    }

    template <class C, class First, class... Rest>
    static auto bindAll(const C& callback, const First& first, const Rest&... rest)
    {
        return bindAll(callback.bind(first), rest...);
    }

    Poco::Int64 m_nextId = 0;
    List<CallbackRecord> m_callbacks;
    SpinLockWord m_spinLock{0};
};

} // namespace Ombrik::Foundation
