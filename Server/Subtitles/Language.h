#pragma once

#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

namespace Ombrik::Talveen::Subtitles {

// A language of the built-in table: its English name and its codes, upper case, the
// two-letter code first. A plain value.
class Language
{
public:
    Language(const Foundation::String& name, const Foundation::String& code);
    Language(const Foundation::String& name, const Foundation::Vector<Foundation::String>& codes);

    const Foundation::String& getName() const { return name; }
    const Foundation::Vector<Foundation::String>& getCodes() const { return codes; }

    // Whether one of the codes is exactly "UND".
    bool isUndefined() const;

    // The built-in table, built on first use and never changed afterwards: 191 languages,
    // then a copy of the undetermined language.
    static const Foundation::List<Language>& allLanguages();
    // The first entry with a code equal to the argument, ASCII letters compared without
    // case; the undetermined language when none matches. Never fails.
    static const Language& forCode(const Foundation::String& code);

    // "Unknown", with the single code "UND".
    static const Language undetermined;

private:
    Foundation::String name;
    Foundation::Vector<Foundation::String> codes;
};

} // namespace Ombrik::Talveen::Subtitles
