#pragma once

#include "Server/Foundation/Pair.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/WrapperBase.h"

#include <functional>
#include <memory>
#include <set>

namespace Ombrik::Foundation {

// Owning handle of a std::set (unique elements in ascending order).
template <class T, class Compare = std::less<T>, class Alloc = std::allocator<T>,
          class StdSet = std::set<T, Compare, Alloc>>
class Set : public WrapperBase<StdSet, Set<T, Compare, Alloc, StdSet>>
{
    using Base = WrapperBase<StdSet, Set<T, Compare, Alloc, StdSet>>;

public:
    using iterator = typename StdSet::iterator;

    Set() = default;
    explicit Set(const Compare& compare, const Alloc& alloc = Alloc()) : Base(new StdSet(compare, alloc)) {}
    Set(const Set& other) = default;
    Set(Pick<Set>& pick) { pick(this); }
    Set(Pick<Set>&& pick) { pick(this); }
    Set& operator=(const Set& other) = default;
    ~Set() override = default;

    bool contains(const T& key) const
    {
        auto it = this->container->lower_bound(key);
        return it != this->container->end() && !this->container->key_comp()(key, *it);
    }

    // Inserts the key unless present; first designates the element, second tells whether
    // it was inserted.
    Pair<iterator, bool> insert(const T& key) { return Pair<iterator, bool>(this->container->insert(key)); }

    // The number of elements removed (0 or 1).
    typename Base::size_type erase(const T& key) { return this->container->erase(key); }

    friend bool operator==(const Set& a, const Set& b) { return *a.container == *b.container; }
};

} // namespace Ombrik::Foundation
