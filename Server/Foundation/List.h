/*
 * Wraps a std::list, reached through the inherited container pointer, as a value with list
 * operations. Appending and searching work directly on that list, while the Pick constructors take
 * over contents a function has built elsewhere.
 */
#pragma once

#include "Server/Foundation/Pick.h"
#include "Server/Foundation/WrapperBase.h"

#include <algorithm>
#include <list>
#include <utility>
#include <memory>

namespace Ombrik::Foundation {

// Owning handle of a std::list (insertion order).
template <class T, class Alloc = std::allocator<T>, class StdList = std::list<T, Alloc>>
class List : public WrapperBase<StdList, List<T, Alloc, StdList>>
{
    using Base = WrapperBase<StdList, List<T, Alloc, StdList>>;

public:
    List() = default;
    explicit List(const Alloc& alloc) : Base(new StdList(alloc)) {}
    List(const List& other) = default;
    // The base starts default-constructed and the pick swaps its contents in, so a pick that was
    // already applied throws Poco::IllegalStateException here.
    List(Pick<List>& pick) { pick(this); }
    List(Pick<List>&& pick) { pick(this); }
    List& operator=(const List& other) = default;
    ~List() override = default;

    void append(const T& value) { this->container->push_back(value); }
    void append(T&& value) { this->container->push_back(std::move(value)); }

    // Linear search from the front.
    bool contains(const T& value) const
    {
        return std::find(this->container->begin(), this->container->end(), value) != this->container->end();
    }

    friend bool operator==(const List& a, const List& b) { return *a.container == *b.container; }
    friend bool operator<(const List& a, const List& b)
    {
        // Elements are compared with their own operator<, and a proper prefix counts as less: {1,
        // 2} < {1, 2, 0}.
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
};

} // namespace Ombrik::Foundation
