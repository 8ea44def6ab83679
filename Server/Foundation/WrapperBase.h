#pragma once

#include <utility>

namespace Ombrik::Foundation {

// Base of the owning container handles: each handle owns exactly one heap-allocated
// standard container and never shares it, so containers can be deleted through this base
// and handed over (see Pick) by swapping contents. The wrapped container is reached
// through -> and *.
template <class StdContainer, class Derived>
class WrapperBase
{
public:
    using container_type = StdContainer;
    using value_type = typename StdContainer::value_type;
    using size_type = typename StdContainer::size_type;
    using iterator = typename StdContainer::iterator;
    using const_iterator = typename StdContainer::const_iterator;

    WrapperBase() : container(new StdContainer()) {}
    // Adopts the given container.
    explicit WrapperBase(StdContainer* adopted) : container(adopted) {}
    WrapperBase(const WrapperBase& other) : container(new StdContainer(*other.container)) {}

    WrapperBase& operator=(const WrapperBase& other)
    {
        if (container != other.container) {
            *container = *other.container;
        }
        return *this;
    }

    virtual ~WrapperBase()
    {
        delete container;
        container = nullptr;
    }

    StdContainer* operator->() noexcept { return container; }
    const StdContainer* operator->() const noexcept { return container; }
    StdContainer& operator*() noexcept { return *container; }
    const StdContainer& operator*() const noexcept { return *container; }

    iterator begin() noexcept { return container->begin(); }
    iterator end() noexcept { return container->end(); }
    const_iterator begin() const noexcept { return container->begin(); }
    const_iterator end() const noexcept { return container->end(); }
    size_type size() const noexcept { return container->size(); }
    bool isEmpty() const noexcept { return container->empty(); }

    // Exchanges the contents of the two wrapped containers in constant time.
    void swap(WrapperBase& other) noexcept { container->swap(*other.container); }

protected:
    StdContainer* container;
};

} // namespace Ombrik::Foundation
