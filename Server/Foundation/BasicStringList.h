/*
 * Gives a Vector of strings its own type, built empty, as a copy, or by a Pick that is called with
 * the new list's address.
 */
#pragma once

#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

namespace Ombrik::Foundation {

// A list of strings; String::split hands its parts to it.
template <class StringT>
class BasicStringList : public Vector<StringT>
{
public:
    BasicStringList() = default;
    BasicStringList(const BasicStringList& other) = default;
    BasicStringList(Pick<Vector<StringT>>& pick) { pick(this); }
    // A temporary pick cannot bind to the non-const reference above, hence the second overload.
    BasicStringList(Pick<Vector<StringT>>&& pick) { pick(this); }
    BasicStringList(Pick<BasicStringList>& pick) { pick(this); }
    BasicStringList(Pick<BasicStringList>&& pick) { pick(this); }
    BasicStringList& operator=(const BasicStringList& other) = default;
    ~BasicStringList() override = default;
};

} // namespace Ombrik::Foundation
