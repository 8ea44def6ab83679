/*
 * Copies and casts of every AutoPtr instantiation take their reference through this one function,
 * which needs a non-null object.
 */
#include "Server/Foundation/AutoPtr.h"

#include "Server/Foundation/DebugBreak.h"

#include <cstdio>

namespace Ombrik::Foundation {

bool retainOrWarn(RefCountedObject* object)
{
    if (object->retain()) {
        return true;
    }
    std::fputs("Warning: AutoPtr failed to retain object!", stderr);
    debugBreak();
    return false;
}

} // namespace Ombrik::Foundation
