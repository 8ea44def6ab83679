#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

#include <string>

struct _xmlTextReader;

namespace Ombrik::Foundation {

// Pull reader over one libxml2 text reader; copies share the reader. Documents come from
// outside (downloaded configurations, library files), so no external entity, external DTD
// subset or network resource is ever loaded, whatever options the caller gives: the loader
// loads nothing, XML_PARSE_NONET is always set and XML_PARSE_DTDLOAD, XML_PARSE_DTDVALID,
// XML_PARSE_DTDATTR and XML_PARSE_HUGE are always cleared. Internal and predefined entities
// still read as text (with XML_PARSE_NOENT).
class XMLReader
{
public:
    // Owns the libxml2 reader; the status of the last read (1 at creation) and the first
    // error-severity message libxml2 reported.
    class ReaderHolder : public RefCountedObject
    {
    public:
        explicit ReaderHolder(_xmlTextReader* reader);
        ~ReaderHolder() override;
        ReaderHolder(const ReaderHolder&) = delete;
        ReaderHolder& operator=(const ReaderHolder&) = delete;

        _xmlTextReader* reader;
        int status = 1;
        bool error = false;
        String errorMessage;
        // The text an in-memory reader reads.
        std::string memory;
    };

    // A reader without a holder: not valid; its accessors throw Poco::NullPointerException.
    XMLReader() = default;
    // Takes over the libxml2 reader; throws Poco::NullPointerException for null.
    explicit XMLReader(_xmlTextReader* reader);

    // libxml2's xmlReaderForFile; throws Poco::NullPointerException when it can't be made.
    static XMLReader fromFile(const String& path, const char* encoding, int options);
    // libxml2's xmlReaderForMemory over UTF-8 text (copied); url may be empty.
    static XMLReader fromMemory(const String& text, const String& url, const char* encoding, int options);

    // The options every reader is made with: the caller's, made safe (see above).
    static int safeOptions(int options);

    // Advances one node; true when a node was read. With skip set, whitespace, comments and
    // blank text nodes are passed over.
    bool read(bool skip = false);
    // A libxml2 reader, a non-zero status and no recorded error.
    bool isValid() const;
    bool hasError() const;
    String errorMessage() const;

    // libxml2's node type: 1 element, 3 text, 8 comment, 13 and 14 whitespace, 15 end element.
    int nodeType() const;
    bool isEmptyElement() const;
    String getName() const;
    // The text of the current node; empty when it has none.
    String getValue() const;
    // Empty when the attribute is missing.
    String getAttribute(const String& name) const;
    bool hasAttribute(const String& name) const;

private:
    ReaderHolder& holder() const;
    void adopt(const AutoPtr<ReaderHolder>& holder);

    AutoPtr<ReaderHolder> _holder;
};

} // namespace Ombrik::Foundation
