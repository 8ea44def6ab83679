#pragma once

#include "Server/Core/Apple/Parser.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Apple {

// Runs the property-list parser with the given root over a file, read by the XML reader with
// recovery and entity substitution (never loading an external entity). Throws
// Poco::OpenFileException when the reader cannot be made over the file, and what the
// property-list parser throws.
void parsePropertyListFile(const Foundation::String& path, const Foundation::AutoPtr<Parser>& root);

} // namespace Ombrik::Talveen::Apple
