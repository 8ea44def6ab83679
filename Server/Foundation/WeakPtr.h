#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/SpinLockGuard.h"

#include <Poco/Mutex.h>
#include <Poco/Types.h>

#include <type_traits>

namespace Ombrik::Foundation {

// A weak reference to a RefCountedObjectWithDeleteEvent: holds no reference, registers on
// the object's delete event and turns null when the object dies. lock gives a strong
// reference for as long as the caller needs the object, or null once it is gone or going.
template <class T>
class WeakPtr
{
    static_assert(std::is_base_of_v<RefCountedObjectWithDeleteEvent, T>,
                  "WeakPtr needs a RefCountedObjectWithDeleteEvent");

public:
    class WeakPtrImpl : public RefCountedObject
    {
    public:
        // Receives the delete event. The registration holds the Cleaner, never the
        // WeakPtrImpl, so a firing during the WeakPtrImpl's destruction finds owner null.
        class Cleaner : public RefCountedObject
        {
        public:
            explicit Cleaner(WeakPtrImpl* owner) : m_owner(owner) {}

            void onDeleteEvent(void* object)
            {
                SpinLockGuard guard(m_spinLock);
                if (m_owner) {
                    m_owner->onObjectDeleted(object);
                }
            }

            void detach()
            {
                SpinLockGuard guard(m_spinLock);
                m_owner = nullptr;
            }

        private:
            WeakPtrImpl* m_owner;
            SpinLockWord m_spinLock{0};
        };

        WeakPtrImpl() : m_cleaner(new Cleaner(this)) {}

        ~WeakPtrImpl() override
        {
            setObject(nullptr);
            m_cleaner->detach();
        }

        // Points at object (or nothing); an object being destroyed counts as nothing.
        void setObject(T* object)
        {
            bool retained = false;
            {
                Poco::Mutex::ScopedLock lock(m_mutex);
                if (object) {
                    retained = object->retain();
                    if (!retained) {
                        object = nullptr;
                    }
                }
                if (m_callbackId != -1 && m_event) {
                    m_event->removeCallback(m_callbackId);
                }
                m_object = object;
                if (m_object) {
                    m_objectAddress = static_cast<void*>(static_cast<RefCountedObjectWithDeleteEvent*>(m_object));
                    m_counted = m_object;
                    m_event = &m_object->getDeleteEvent();
                    m_callbackId = m_event->addCallback(
                        ObjectWithDeleteEvent::DeleteEvent::CallbackType(m_cleaner.get(), &Cleaner::onDeleteEvent,
                                                                         ReferenceOwnershipPolicy<Cleaner>(),
                                                                         ReferenceOwnershipPolicy<Cleaner>()));
                } else {
                    m_objectAddress = nullptr;
                    m_counted = nullptr;
                    m_event = nullptr;
                    m_callbackId = -1;
                }
            }
            if (retained) {
                object->release();
            }
        }

        AutoPtr<T> lock()
        {
            Poco::Mutex::ScopedLock guard(m_mutex);
            // Not through the vtable: the object may be in its destructor on another thread,
            // which rewrites the vtable pointers as it goes.
            if (m_object && m_counted->RefCountedObject::retain()) {
                return AutoPtr<T>(m_object);
            }
            return AutoPtr<T>();
        }

        void onObjectDeleted(void* object)
        {
            Poco::Mutex::ScopedLock guard(m_mutex);
            if (m_object && object == m_objectAddress) {
                m_object = nullptr;
                m_counted = nullptr;
                m_event = nullptr;
                m_objectAddress = nullptr;
                m_callbackId = -1;
            }
        }

    private:
        T* m_object = nullptr;
        // The address the object's delete event passes, its counted part and its event; taken
        // while the object is alive, since a dying object's vtable pointers change.
        void* m_objectAddress = nullptr;
        RefCountedObject* m_counted = nullptr;
        ObjectWithDeleteEvent::DeleteEvent* m_event = nullptr;
        Poco::Mutex m_mutex;
        Poco::Int64 m_callbackId = -1;
        AutoPtr<Cleaner> m_cleaner;
    };

    WeakPtr() : m_impl(new WeakPtrImpl) {}
    WeakPtr(T* object) : m_impl(new WeakPtrImpl) { m_impl->setObject(object); }
    WeakPtr(const AutoPtr<T>& object) : WeakPtr(object.get()) {}
    // An independent reference to what the source's lock yields.
    WeakPtr(const WeakPtr& other) : m_impl(new WeakPtrImpl) { m_impl->setObject(other.lock().get()); }

    WeakPtr& operator=(T* object)
    {
        m_impl->setObject(object);
        return *this;
    }

    WeakPtr& operator=(const AutoPtr<T>& object) { return operator=(object.get()); }

    WeakPtr& operator=(const WeakPtr& other)
    {
        if (this != &other) {
            m_impl->setObject(other.lock().get());
        }
        return *this;
    }

    // A strong reference, or null when the object is gone or being destroyed.
    AutoPtr<T> lock() const { return m_impl->lock(); }

private:
    AutoPtr<WeakPtrImpl> m_impl;
};

} // namespace Ombrik::Foundation
