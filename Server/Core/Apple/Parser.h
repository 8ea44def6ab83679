#pragma once

#include "Server/Foundation/RefCountedObject.h"

namespace Ombrik::Talveen::Apple {

// Base of the objects that receive the values of a property list; the property-list parser
// chooses how to read an element by the parser's class.
class Parser : public Foundation::RefCountedObject
{
public:
    ~Parser() override = default;
};

} // namespace Ombrik::Talveen::Apple
