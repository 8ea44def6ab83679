/*
 * Adds indexing, equality and ordering to the handle that WrapperBase provides. These operations
 * go through to the std::vector behind the inherited container pointer, and a Pick given to a
 * constructor is called with the new Vector as its target.
 */
#pragma once

#include "Server/Foundation/Pick.h"
#include "Server/Foundation/WrapperBase.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace Ombrik::Foundation {

// Owning handle of a std::vector.
template <class T, class Alloc = std::allocator<T>, class StdVector = std::vector<T, Alloc>>
class Vector : public WrapperBase<StdVector, Vector<T, Alloc, StdVector>>
{
    using Base = WrapperBase<StdVector, Vector<T, Alloc, StdVector>>;

public:
    Vector() = default;
    explicit Vector(const Alloc& alloc) : Base(new StdVector(alloc)) {}
    Vector(const Vector& other) = default;
    // Takes over the picked contents.
    Vector(Pick<Vector>& pick) { pick(this); }
    Vector(Pick<Vector>&& pick) { pick(this); }
    Vector& operator=(const Vector& other) = default;
    ~Vector() override = default;

    // There is no bounds check: index must be below the size.
    T& operator[](typename Base::size_type index) { return (*this->container)[index]; }
    const T& operator[](typename Base::size_type index) const { return (*this->container)[index]; }

    friend bool operator==(const Vector& a, const Vector& b) { return *a.container == *b.container; }
    friend bool operator<(const Vector& a, const Vector& b)
    {
        // The first difference decides, and a prefix sorts first: (1, 2) < (1, 2, 0) < (1, 3).
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
};

} // namespace Ombrik::Foundation
