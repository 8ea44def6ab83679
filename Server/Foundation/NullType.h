#pragma once

namespace Ombrik::Foundation {

// Ends a TypeList; a callback over NullType takes no argument.
struct NullType
{
};

} // namespace Ombrik::Foundation
