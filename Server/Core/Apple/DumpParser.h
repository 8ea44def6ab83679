#pragma once

#include "Server/Core/Apple/Parser.h"
#include "Server/Core/Apple/PropertyType.h"
#include "Server/Foundation/AutoPtr.h"

namespace Ombrik::Talveen::Apple {

// A dump parser for the type (see DumpDictionaryParser), null for an unknown one. The dump
// parsers print a document's structure to standard error, two spaces per level; the level is
// one process-wide counter, so dumps must not run on two threads at once.
Foundation::AutoPtr<Parser> dumpParserForType(int type);

} // namespace Ombrik::Talveen::Apple
