#pragma once

#include <memory>
#include <string>

namespace Ombrik::Talveen::Model {

// A media information in the compact JSON text that JsonSerializer writes for it, for records
// that are listed again and again: the stored record's text, shared and never changed, and
// the streams added to this copy of it (its subtitle references), each one's text after a ",".
// A stored text without streams ends in "null}" and takes no added streams.
struct MediaInfoText
{
    // Null when the item has no media information.
    std::shared_ptr<const std::string> stored;
    std::string addedStreams;
};

} // namespace Ombrik::Talveen::Model
