#pragma once

#include <Poco/Exception.h>

namespace Ombrik::Foundation {

// One-shot handover of a container (or any type with a constant-time swap) from the
// function that built it to its receiver. Building it swaps the source's contents in and
// leaves the source empty; applying it swaps them into the target, exactly once. No
// element is copied either way.
template <class T>
class Pick
{
public:
    explicit Pick(T& source) { m_value.swap(source); }

    Pick(const Pick&) = delete;
    Pick& operator=(const Pick&) = delete;

    // Hands the contents over to the target. The target's former contents stay in the pick
    // until it is destroyed. Throws Poco::IllegalStateException when already applied.
    void apply(T& target)
    {
        if (m_applied) {
            throw Poco::IllegalStateException("Pick has already been applied! You can only apply pick once");
        }
        if (&target != &m_value) {
            target.swap(m_value);
        }
        m_applied = true;
    }

    // Applies the pick to the target; throws Poco::NullPointerException for a null target.
    void operator()(T* target)
    {
        if (!target) {
            throw Poco::NullPointerException("Can not apply Pick to null object.");
        }
        apply(*target);
    }

    bool isApplied() const noexcept { return m_applied; }

private:
    bool m_applied = false;
    T m_value;
};

} // namespace Ombrik::Foundation
