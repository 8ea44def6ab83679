#pragma once

namespace Ombrik::Talveen::Apple {

// The kind of element that holds a value, as containers are told it.
enum PropertyType
{
    eDictionary = 1,
    eArray = 2,
    eString = 3,
    eInteger = 4,
    eReal = 5,
    eDate = 6,
    eBoolean = 7,
    eData = 8,
};

} // namespace Ombrik::Talveen::Apple
