#pragma once

#include <utility>

namespace Ombrik::Foundation {

// Two values, reached through the references first and second, which always designate
// this pair's own values (never those of the pair it was copied from).
template <class A, class B>
class Pair
{
public:
    Pair() : first(m_first), second(m_second) {}
    Pair(const A& a, const B& b) : m_first(a), m_second(b), first(m_first), second(m_second) {}
    Pair(const std::pair<A, B>& p) : m_first(p.first), m_second(p.second), first(m_first), second(m_second) {}
    Pair(const Pair& other) : m_first(other.m_first), m_second(other.m_second), first(m_first), second(m_second) {}

    Pair& operator=(const Pair& other)
    {
        m_first = other.m_first;
        m_second = other.m_second;
        return *this;
    }

    friend bool operator==(const Pair& a, const Pair& b) { return a.m_first == b.m_first && a.m_second == b.m_second; }

private:
    A m_first;
    B m_second;

public:
    A& first;
    B& second;
};

} // namespace Ombrik::Foundation
