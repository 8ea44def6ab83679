#pragma once

#include "Server/Foundation/Pick.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"
#include "Server/Foundation/WrapperBase.h"

#include <algorithm>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

namespace Ombrik::Foundation {

// Owning handle of a std::map (unique keys in ascending order).
template <class K, class V, class Compare = std::less<K>, class Alloc = std::allocator<std::pair<const K, V>>,
          class StdMap = std::map<K, V, Compare, Alloc>>
class Map : public WrapperBase<StdMap, Map<K, V, Compare, Alloc, StdMap>>
{
    using Base = WrapperBase<StdMap, Map<K, V, Compare, Alloc, StdMap>>;

public:
    Map() = default;
    explicit Map(const Compare& compare, const Alloc& alloc = Alloc()) : Base(new StdMap(compare, alloc)) {}
    Map(const Map& other) = default;
    Map(Pick<Map>& pick) { pick(this); }
    Map(Pick<Map>&& pick) { pick(this); }
    Map& operator=(const Map& other) = default;
    ~Map() override = default;

    bool contains(const K& key) const { return find(key) != this->container->end(); }

    // The value under the key; the caller's default object itself when the key is missing.
    V& get(const K& key, V& defaultValue)
    {
        auto it = find(key);
        return it == this->container->end() ? defaultValue : it->second;
    }

    const V& get(const K& key, const V& defaultValue) const
    {
        auto it = find(key);
        return it == this->container->end() ? defaultValue : it->second;
    }

    // Throws std::out_of_range "Map index is out of range" when the key is missing.
    V& at(const K& key)
    {
        auto it = find(key);
        if (it == this->container->end()) {
            throw std::out_of_range("Map index is out of range");
        }
        return it->second;
    }

    const V& at(const K& key) const { return const_cast<Map*>(this)->at(key); }

    // Every key of a String-keyed map in ascending order.
    Pick<Vector<K>> keys() const requires std::same_as<K, String>
    {
        Vector<K> result;
        for (const auto& entry : *this->container) {
            result->push_back(entry.first);
        }
        std::stable_sort(result->begin(), result->end());
        return Pick<Vector<K>>(result);
    }

    friend bool operator==(const Map& a, const Map& b) { return *a.container == *b.container; }

private:
    // The first entry whose key is not less than the key, if the key is not less than it.
    typename StdMap::const_iterator find(const K& key) const
    {
        auto it = this->container->lower_bound(key);
        if (it != this->container->end() && !this->container->key_comp()(key, it->first)) {
            return it;
        }
        return this->container->end();
    }

    typename StdMap::iterator find(const K& key)
    {
        auto it = this->container->lower_bound(key);
        if (it != this->container->end() && !this->container->key_comp()(key, it->first)) {
            return it;
        }
        return this->container->end();
    }
};

} // namespace Ombrik::Foundation
