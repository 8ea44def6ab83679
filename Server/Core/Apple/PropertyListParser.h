#pragma once

#include "Server/Core/Apple/Parser.h"
#include "Server/Core/Apple/PropertyType.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/XMLReader.h"

namespace Ombrik::Talveen::Apple {

class ArrayParser;
class BooleanParser;
class DictionaryParser;

// Reads an XML property list ("plist" version "1.0") as a stream and hands every value to the
// tree of parsers the caller built; values without a parser are skipped whole. Malformed XML
// ends parsing quietly with what was delivered so far, and every open container still gets its
// end call; other faults throw PropertyListParseException.
class PropertyListParser
{
public:
    // A null root skips the whole document. The reader stands before the document.
    PropertyListParser(const Foundation::AutoPtr<Parser>& root, const Foundation::XMLReader& reader);

    // Reads the whole document once.
    void parse();

private:
    bool advance();
    bool stopped() const;
    bool nextElement();
    void parseValue(Parser* parser);
    void skipElement();
    void parseDictionary(DictionaryParser& parser);
    void parseArray(ArrayParser& parser);
    void parseBoolean(BooleanParser& parser);
    // False when the reader stopped before the end tag.
    bool readElementText(Foundation::String& text, const char* error);
    PropertyType currentType() const;

    Foundation::AutoPtr<Parser> root;
    Foundation::XMLReader reader;
    bool halted = false;
};

} // namespace Ombrik::Talveen::Apple
