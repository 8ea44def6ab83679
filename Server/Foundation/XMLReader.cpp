/*
 * Reads XML node by node through libxml2 while keeping the parser from loading external entities.
 * Both factories first install a process-wide entity loader, then create the libxml2 reader with
 * filtered options and hand it to adopt(), which hooks up error reporting. From then on read()
 * moves the shared position and the accessors describe the node it stopped at. Copies of a reader
 * share position, status and recorded error, so advancing one advances them all.
 */
#include "Server/Foundation/XMLReader.h"

#include <Poco/Exception.h>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlreader.h>

#include <climits>
#include <mutex>

namespace Ombrik::Foundation {

namespace {

// Set while this thread parses through an XMLReader; other users of libxml2 in the process
// keep the loader they had.
thread_local int readingDepth = 0;
// Written once, before refusingLoader is installed, so the loader finds it already set.
xmlExternalEntityLoader previousLoader = nullptr;

// libxml2 has one loader for the whole process, so the per-thread depth decides: above zero
// nothing is loaded, otherwise the call goes to the loader that was there before.
xmlParserInputPtr refusingLoader(const char* url, const char* id, xmlParserCtxtPtr context)
{
    if (readingDepth > 0)
        return nullptr;
    return previousLoader ? previousLoader(url, id, context) : nullptr;
}

void installLoader()
{
    // Must run only once: a second run would save refusingLoader as its own predecessor, and
    // forwarding would then recurse without end.
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        previousLoader = xmlGetExternalEntityLoader();
        xmlSetExternalEntityLoader(refusingLoader);
    });
}

// Marks the current thread as parsing. It counts instead of setting a flag, so when an inner scope
// ends and the depth goes from 2 to 1, the outer one still refuses.
class ReadingScope
{
public:
    ReadingScope() { ++readingDepth; }
    ~ReadingScope() { --readingDepth; }
    ReadingScope(const ReadingScope&) = delete;
    ReadingScope& operator=(const ReadingScope&) = delete;
};

// Called by libxml2 with the holder that adopt() registered. Warnings and validity messages are
// dropped; a later error keeps the first message, which is usually the cause of the rest.
void errorHandler(void* argument, const char* message, xmlParserSeverities severity, xmlTextReaderLocatorPtr)
{
    auto* holder = static_cast<XMLReader::ReaderHolder*>(argument);
    if (severity != XML_PARSER_SEVERITY_ERROR)
        return;
    if (!holder->error)
        holder->errorMessage = String(message ? message : "");
    holder->error = true;
}

// For strings libxml2 allocated for the caller: copies the value, then frees it. Null becomes an
// empty string.
String text(xmlChar* value)
{
    if (!value)
        return String();
    String result(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return result;
}

// For strings the libxml2 reader still owns: they must not be freed here.
String constText(const xmlChar* value)
{
    return value ? String(reinterpret_cast<const char*>(value)) : String();
}

// Tests for the four XML whitespace characters; an empty string counts as blank.
bool isBlank(const String& value)
{
    for (char c : value.str())
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return false;
    return true;
}

} // namespace

XMLReader::ReaderHolder::ReaderHolder(_xmlTextReader* textReader) : reader(textReader) {}

// The reader is null here when libxml2 could not create one and adopt() threw.
XMLReader::ReaderHolder::~ReaderHolder()
{
    if (reader)
        xmlFreeTextReader(reader);
}

// Clears first, then adds, so the caller can't undo either step: XML_PARSE_NOENT |
// XML_PARSE_DTDLOAD becomes XML_PARSE_NOENT | XML_PARSE_NONET. XInclude processing is switched off
// too.
int XMLReader::safeOptions(int options)
{
    options &= ~(XML_PARSE_DTDLOAD | XML_PARSE_DTDVALID | XML_PARSE_DTDATTR | XML_PARSE_HUGE | XML_PARSE_XINCLUDE);
    return options | XML_PARSE_NONET;
}

XMLReader XMLReader::fromFile(const String& path, const char* encoding, int options)
{
    installLoader();
    ReadingScope scope;
    return XMLReader(xmlReaderForFile(path.c_str(), encoding, safeOptions(options)));
}

XMLReader XMLReader::fromMemory(const String& text, const String& url, const char* encoding, int options)
{
    installLoader();
    ReadingScope scope;
    // libxml2 reads the memory while parsing: the holder keeps the copy it reads.
    if (text.length() > static_cast<std::size_t>(INT_MAX))
        throw Poco::InvalidArgumentException("XML text too large");
    // The holder comes first so that the text has its final address before libxml2 is given a
    // pointer into it. The memory must not change while the reader lives.
    AutoPtr<ReaderHolder> holder = new ReaderHolder(nullptr);
    holder->memory = text.str();
    holder->reader = xmlReaderForMemory(holder->memory.data(), static_cast<int>(holder->memory.size()),
                                        url.isEmpty() ? nullptr : url.c_str(), encoding, safeOptions(options));
    XMLReader result;
    result.adopt(holder);
    return result;
}

XMLReader::XMLReader(_xmlTextReader* reader)
{
    AutoPtr<ReaderHolder> holder = new ReaderHolder(reader);
    adopt(holder);
}

void XMLReader::adopt(const AutoPtr<ReaderHolder>& holder)
{
    if (!holder->reader)
        throw Poco::NullPointerException("Could not create XML reader");
    _holder = holder;
    // The handler gets a plain pointer, not a counted one. It stays valid because the holder
    // itself frees the reader in its destructor.
    xmlTextReaderSetErrorHandler(holder->reader, errorHandler, holder.get());
}

XMLReader::ReaderHolder& XMLReader::holder() const
{
    if (!_holder)
        throw Poco::NullPointerException("XML reader without a document");
    return *_holder;
}

// libxml2 answers 1 for a node, 0 at the end and a negative value on failure; the last two end the
// loop at once. With skip, "<a> <b/></a>" yields a, b and the end of a, without the blank between
// them. The scope covers the whole loop because each step may parse further input.
bool XMLReader::read(bool skip)
{
    ReaderHolder& h = holder();
    ReadingScope scope;
    for (;;)
    {
        h.status = xmlTextReaderRead(h.reader);
        if (h.status != 1 || !skip)
            return h.status == 1;
        const int type = nodeType();
        if (type == XML_READER_TYPE_WHITESPACE || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE ||
            type == XML_READER_TYPE_COMMENT || (type == XML_READER_TYPE_TEXT && isBlank(getValue())))
            continue;
        return true;
    }
}

// Can be asked of a reader without a holder, unlike the other accessors. It turns false once
// read() has reached the end of the document.
bool XMLReader::isValid() const
{
    return _holder && _holder->reader && _holder->status != 0 && !_holder->error;
}

bool XMLReader::hasError() const
{
    return holder().error;
}

String XMLReader::errorMessage() const
{
    return holder().errorMessage;
}

int XMLReader::nodeType() const
{
    return xmlTextReaderNodeType(holder().reader);
}

// True for <a/>, false for <a></a>. Callers tracking depth need this, since libxml2 reports no end
// element for <a/>.
bool XMLReader::isEmptyElement() const
{
    return xmlTextReaderIsEmptyElement(holder().reader) == 1;
}

String XMLReader::getName() const
{
    return constText(xmlTextReaderConstName(holder().reader));
}

String XMLReader::getValue() const
{
    return constText(xmlTextReaderConstValue(holder().reader));
}

String XMLReader::getAttribute(const String& name) const
{
    return text(xmlTextReaderGetAttribute(holder().reader, reinterpret_cast<const xmlChar*>(name.c_str())));
}

// Tells an attribute with an empty value from a missing one, which getAttribute() can't. The value
// is allocated by libxml2 even for this test, so it has to be freed.
bool XMLReader::hasAttribute(const String& name) const
{
    xmlChar* value = xmlTextReaderGetAttribute(holder().reader, reinterpret_cast<const xmlChar*>(name.c_str()));
    if (!value)
        return false;
    xmlFree(value);
    return true;
}

} // namespace Ombrik::Foundation
