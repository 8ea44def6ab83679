#pragma once

#include "Server/Core/Model/Value.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

namespace Ombrik::Talveen::Model {

// The sort text of a name: lower case, white space runs as one space, digit runs padded to
// six digits ("Track 2" sorts as "track 000002"), with stripArticles a leading "the", "a"
// or "an" (followed by a space or a dot) removed, trailing white space removed.
Foundation::String makeSortKey(const Foundation::String& text, bool stripArticles);

// Every run of ASCII digits shorter than the width gets "0"s in front up to it.
Foundation::String padNumbers(const Foundation::String& text, unsigned width);

// The text cut wherever a byte's digit-ness (ASCII 0-9) differs from the byte before it.
Foundation::Pick<Foundation::Vector<Foundation::String>> splitDigitRuns(const Foundation::String& text);

// A property name's place in the display order as two characters: " 0" to "61" for the
// ranked keys, "99" for every other name.
Foundation::String propertyKeyRank(const Foundation::String& key);

// Orders property names for display: ranked keys in rank order, then the rest by name.
struct Compare
{
    bool operator()(const Foundation::String& a, const Foundation::String& b) const;
};

// "Key: value" pairs in display order, joined by ", "; empty for an empty map.
Foundation::String propertiesToString(const Foundation::Map<Foundation::String, Value>& properties);

} // namespace Ombrik::Talveen::Model
