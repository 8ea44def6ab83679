#pragma once

#include "Server/Foundation/NullType.h"

#include <type_traits>

namespace Ombrik::Foundation {

// A compile-time list of argument types: TypeList<A, TypeList<B, NullType>> is (A, B).
template <class H, class T>
struct TypeList
{
    using Head = H;
    using Tail = T;
};

namespace Private {

template <class... Types>
struct Pack
{
};

// The types of a TypeList as a parameter pack.
template <class List, class... Collected>
struct ToPack;

template <class... Collected>
struct ToPack<NullType, Collected...>
{
    using type = Pack<Collected...>;
};

template <class H, class T, class... Collected>
struct ToPack<TypeList<H, T>, Collected...> : ToPack<T, Collected..., H>
{
};

// How an argument reaches an implementation: class types by constant reference, scalars,
// pointers and references as they are.
template <class T>
struct ParameterType
{
    using type = std::conditional_t<std::is_class_v<T>, const T&, T>;
};

} // namespace Private

} // namespace Ombrik::Foundation
