#pragma once

#include "Server/Foundation/FutureHolderBase.h"

#include <Poco/Bugcheck.h>

namespace Ombrik::Foundation {

// A future's state with its value of type T (none for void).
template <class T>
class FutureHolder : public FutureHolderBase
{
public:
    ~FutureHolder() override { delete m_value; }

    // Keeps a copy of the value unless the future is already done.
    void setResult(const T& value)
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        if (!m_done) {
            T* copy = new T(value);
            delete m_value;
            m_value = copy;
        }
    }

    // The stored value; none stored is a programming error (Poco::NullPointerException).
    const T& result()
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        if (!m_value) {
            Poco::Bugcheck::nullPointer("_data", __FILE__, __LINE__);
        }
        return *m_value;
    }

private:
    T* m_value = nullptr;
};

template <>
class FutureHolder<void> : public FutureHolderBase
{
};

} // namespace Ombrik::Foundation
