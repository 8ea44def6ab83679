/*
 * Opens a file as an XML stream and runs a single parse over it, delivering the values to the
 * caller's root parser.
 */
#include "Server/Core/Apple/PropertyListFile.h"

#include "Server/Core/Apple/PropertyListParser.h"
#include "Server/Foundation/XMLReader.h"

#include <Poco/Exception.h>

#include <libxml/parser.h>

namespace Ombrik::Talveen::Apple {

void parsePropertyListFile(const Foundation::String& path, const Foundation::AutoPtr<Parser>& root)
{
    // Declared outside the try so that only opening is translated; exceptions from parsing pass
    // through unchanged.
    Foundation::XMLReader reader;
    try
    {
        reader = Foundation::XMLReader::fromFile(path, nullptr, XML_PARSE_RECOVER | XML_PARSE_NOENT);
    }
    catch (const Poco::NullPointerException&)
    {
        throw Poco::OpenFileException("The property list cannot be read", path.str());
    }
    PropertyListParser parser(root, reader);
    parser.parse();
}

} // namespace Ombrik::Talveen::Apple
