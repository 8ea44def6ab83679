#pragma once

#include "Server/Foundation/RefCountedObject.h"

#include <Poco/Exception.h>

#include <cstddef>

namespace Ombrik::Foundation {

// Takes a reference of an object for a copy of a holder. When the object is dying the
// retain is refused: writes "Warning: AutoPtr failed to retain object!" and the debug-break
// report to standard error and returns false, so the copy ends up empty.
bool retainOrWarn(RefCountedObject* object);

// Intrusive owning pointer to a RefCountedObject. A non-empty AutoPtr owns one reference.
// Not synchronised itself; copies may live on any threads.
template <class T>
class AutoPtr
{
public:
    AutoPtr() noexcept = default;
    AutoPtr(std::nullptr_t) noexcept {}
    // Adopts the pointer without retaining it (takes over the creator's reference).
    AutoPtr(T* object) noexcept : m_ptr(object) {}

    AutoPtr(const AutoPtr& other) : m_ptr(retained(other.m_ptr)) {}

    // From a holder of a derived class.
    template <class U>
    AutoPtr(const AutoPtr<U>& other) : m_ptr(retained(upcast(other.get())))
    {
    }

    ~AutoPtr()
    {
        if (m_ptr) {
            m_ptr->release();
        }
    }

    AutoPtr& operator=(const AutoPtr& other)
    {
        if (this != &other) {
            reset(retained(other.m_ptr));
        }
        return *this;
    }

    template <class U>
    AutoPtr& operator=(const AutoPtr<U>& other)
    {
        reset(retained(upcast(other.get())));
        return *this;
    }

    AutoPtr& operator=(T* object)
    {
        assign(object);
        return *this;
    }

    // Releases the held object and adopts the raw pointer without a retain; the same
    // pointer again changes nothing.
    void assign(T* object)
    {
        if (object != m_ptr) {
            reset(object);
        }
    }

    // The dynamic cast of the object, retained; empty when the object is not a U.
    template <class U>
    AutoPtr<U> cast() const
    {
        U* other = dynamic_cast<U*>(m_ptr);
        if (other && !retainOrWarn(other)) {
            other = nullptr;
        }
        return AutoPtr<U>(other);
    }

    T* operator->() const
    {
        if (!m_ptr) {
            throw Poco::NullPointerException();
        }
        return m_ptr;
    }

    T& operator*() const { return *operator->(); }

    T* get() const noexcept { return m_ptr; }
    bool isNull() const noexcept { return m_ptr == nullptr; }
    explicit operator bool() const noexcept { return m_ptr != nullptr; }

    friend bool operator==(const AutoPtr& a, const AutoPtr& b) noexcept { return a.m_ptr == b.m_ptr; }
    friend bool operator==(const AutoPtr& a, const T* b) noexcept { return a.m_ptr == b; }
    friend bool operator<(const AutoPtr& a, const AutoPtr& b) noexcept { return a.m_ptr < b.m_ptr; }

private:
    template <class U>
    static T* upcast(U* object) noexcept
    {
        return object;
    }

    static T* retained(T* object)
    {
        return (object && retainOrWarn(object)) ? object : nullptr;
    }

    // Installs the new pointer (already owned), then gives the old reference back, so that
    // an assignment from something the old object owns stays valid.
    void reset(T* object)
    {
        T* old = m_ptr;
        m_ptr = object;
        if (old) {
            old->release();
        }
    }

    T* m_ptr = nullptr;
};

} // namespace Ombrik::Foundation
