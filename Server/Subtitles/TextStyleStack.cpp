/*
 * Keeps the open style tags in order and folds them, oldest first, into the attributes for the
 * next text. Changes invalidate the cached result, and merged rebuilds it on its next call.
 */
#include "Server/Subtitles/TextStyleStack.h"

namespace Ombrik::Talveen::Subtitles {

bool TextStyleStack::push(const TextAttributes& attributes)
{
    if (entries.size() >= kMaximumDepth)
        return false;
    entries.push_back(attributes);
    mergedValid = false;
    return true;
}

void TextStyleStack::removeFlags(std::uint32_t mask)
{
    for (std::uint32_t bit = 1; bit <= TextAttributes::GRAVITY_HINT; bit <<= 1)
    {
        if (!(mask & bit))
            continue;
        // The search ends at the newest match: with weight set in two entries, the older weight
        // applies again.
        for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
        {
            if (entry->getFlags() & bit)
            {
                entry->clearFlags(bit);
                break;
            }
        }
    }
    // Stops at the first entry that still has a flag, so an emptied entry below it stays for now.
    while (!entries.empty() && entries.back().getFlags() == 0)
        entries.pop_back();
    mergedValid = false;
}

TextAttributes TextStyleStack::merged()
{
    if (!mergedValid)
    {
        mergedAttributes = TextAttributes();
        for (const TextAttributes& entry : entries)
            mergedAttributes.merge(entry);
        mergedValid = true;
    }
    return mergedAttributes;
}

void TextStyleStack::clear()
{
    entries.clear();
    mergedAttributes = TextAttributes();
    mergedValid = false;
}

} // namespace Ombrik::Talveen::Subtitles
