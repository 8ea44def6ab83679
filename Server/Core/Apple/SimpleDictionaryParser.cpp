/*
 * Looks up the receiver for each dictionary entry by key; a key without one gets null, so its
 * value is skipped.
 */
#include "Server/Core/Apple/SimpleDictionaryParser.h"

namespace Ombrik::Talveen::Apple {

void SimpleDictionaryParser::addParser(const Foundation::String& key, const Foundation::AutoPtr<Parser>& parser)
{
    // Adding a key again replaces its earlier parser.
    parsers->insert_or_assign(key, parser);
}

Foundation::AutoPtr<Parser> SimpleDictionaryParser::parserForKey(const Foundation::String& key, PropertyType)
{
    const auto it = parsers->find(key);
    return it == parsers->end() ? Foundation::AutoPtr<Parser>() : it->second;
}

} // namespace Ombrik::Talveen::Apple
