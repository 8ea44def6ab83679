#pragma once

#include "Server/Subtitles/TextAttributes.h"

#include <cstddef>
#include <vector>

namespace Ombrik::Talveen::Subtitles {

// The style tags open at a point of subtitle markup, oldest first, and the one attribute
// set that applies to the next text: newer tags win, closing one shows the older again.
// The merged set is computed again only after a change. Belongs to one parser run.
class TextStyleStack
{
public:
    // Open tags beyond this many are not kept: push refuses them.
    static constexpr std::size_t kMaximumDepth = 256;

    // Appends the set as the newest entry; false, changing nothing, when the stack already
    // holds kMaximumDepth entries.
    bool push(const TextAttributes& attributes);
    // For each attribute of the mask, clears it in the newest entry that has it; then drops
    // the newest entries left without a flag.
    void removeFlags(std::uint32_t mask);
    // The entries overlaid from the oldest to the newest on a default set.
    TextAttributes merged();
    void clear();

    std::size_t depth() const { return entries.size(); }

private:
    std::vector<TextAttributes> entries;
    TextAttributes mergedAttributes;
    bool mergedValid = false;
};

} // namespace Ombrik::Talveen::Subtitles
