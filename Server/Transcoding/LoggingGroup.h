#pragma once

#include "Server/Core/Logging/LoggingContext.h"

#include <gst/gst.h>

namespace Ombrik {
namespace Talveen {
namespace Transcoding {

// The logging context of a pipeline element, kept in the element's object data under
// "ombrik.logging.group". A pad answers with its parent element's group; other objects
// have none. found, when given, tells whether a group was stored.
Logging::LoggingContext getLoggingGroup(GstObject* object, bool* found = nullptr);

// Stores a copy of the context on the element. A bin hands it on to every element it
// holds now or that is added to it, at any depth, later; an element removed from it, and
// everything inside that element, loses the group.
void setLoggingGroup(GstElement* element, const Logging::LoggingContext& context);

} // namespace Transcoding
} // namespace Talveen
} // namespace Ombrik
