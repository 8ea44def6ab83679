/*
 * Reads small XML documents through XMLReader and compares the nodes, text and errors that come
 * out. The helpers take a reader by value and drain it with read() until it returns false, which
 * happens both at the end of the document and on an error, so tests that care ask hasError()
 * afterwards. The entity fixture adds a file with known content and a listening socket, which
 * reveal whether parsing opened something the document named.
 */
#include "Server/Foundation/XMLReader.h"

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>

#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using Ombrik::Foundation::String;
using Ombrik::Foundation::XMLReader;

namespace {

// Every node as "type:name=value", whitespace included.
std::vector<std::string> nodes(XMLReader reader, bool skip = false)
{
    std::vector<std::string> result;
    // The skip flag goes straight to read(); with true, blank text and comments are passed over,
    // as the second comparison in ReadsNodesAttributesAndEmptyElements shows.
    while (reader.read(skip))
        result.push_back(std::to_string(reader.nodeType()) + ":" + reader.getName().str() + "=" +
                         reader.getValue().str());
    return result;
}

std::string allText(XMLReader reader)
{
    std::string text;
    while (reader.read())
        text += reader.getValue().str();
    return text;
}

TEST(XMLReaderTest, ReadsNodesAttributesAndEmptyElements)
{
    XMLReader reader = XMLReader::fromMemory(
        String("<a v=\"1\"> <!--c--><b/>x &amp; &lt;</a>"), String(), nullptr, 0);
    ASSERT_TRUE(reader.read());
    EXPECT_EQ(1, reader.nodeType());
    EXPECT_EQ("a", reader.getName().str());
    EXPECT_EQ("1", reader.getAttribute(String("v")).str());
    EXPECT_TRUE(reader.hasAttribute(String("v")));
    // A missing attribute reads as an empty string, so only hasAttribute() tells it from one that
    // is present but empty.
    EXPECT_EQ("", reader.getAttribute(String("w")).str());
    EXPECT_FALSE(reader.hasAttribute(String("w")));
    EXPECT_FALSE(reader.isEmptyElement());
    // The numbers are libxml2 node types: 14 is significant whitespace, 8 a comment, 1 an element
    // start, 3 text and 15 an element end. The empty element b has no end node, so a reader that
    // waits for type 15 would miss its close.
    const std::vector<std::string> expected{"14:#text= ", "8:#comment=c", "1:b=", "3:#text=x & <", "15:a="};
    std::vector<std::string> rest;
    while (reader.read())
    {
        rest.push_back(std::to_string(reader.nodeType()) + ":" + reader.getName().str() + "=" + reader.getValue().str());
        if (reader.getName().str() == "b")
        {
            EXPECT_TRUE(reader.isEmptyElement());
        }
    }
    EXPECT_EQ(expected, rest);
    EXPECT_FALSE(reader.hasError());

    EXPECT_EQ((std::vector<std::string>{"1:a=", "1:b=", "3:#text=x & <", "15:a="}),
              nodes(XMLReader::fromMemory(String("<a> <!--c--><b/>x &amp; &lt;</a>"), String(), nullptr, 0), true));
}

TEST(XMLReaderTest, MalformedTextAndMissingReaders)
{
    XMLReader reader = XMLReader::fromMemory(String("<a><b></a>"), String(), nullptr, 0);
    // The mismatched end tag makes read() return false just as a normal end does; the failure
    // shows only in the state checked after the loop.
    while (reader.read())
    {
    }
    EXPECT_TRUE(reader.hasError());
    EXPECT_FALSE(reader.isValid());
    EXPECT_FALSE(reader.errorMessage().isEmpty());

    // A default-constructed reader has nothing to read from: isValid() may be asked, but reading
    // throws. For a file that cannot be opened, fromFile() itself throws.
    XMLReader none;
    EXPECT_FALSE(none.isValid());
    EXPECT_THROW(none.read(), Poco::NullPointerException);
    EXPECT_THROW(none.getName(), Poco::NullPointerException);
    EXPECT_THROW(XMLReader::fromFile(String("/nonexistent/dir/file.xml"), nullptr, 0), Poco::NullPointerException);
}

// Documents from outside never make the reader load a file or open a connection, whatever
// the options ask for; internal entities still read.
class XMLReaderEntityTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/xmlreader-XXXXXX";
        // mkdtemp() replaces the X characters in place, so pattern must be a writable array and
        // holds the real folder name afterwards.
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        folder = pattern;
        secretPath = folder + "/secret.txt";
        std::ofstream(secretPath) << "SECRET-CONTENT";
        // The listener is bound to port 0, so the system picks a free port and the address has to
        // be asked for here.
        url = "http://127.0.0.1:" + std::to_string(listener.address().port());
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // Nothing accepts connections, but a pending one makes a listening socket readable. The wait
    // is 200000 microseconds, so a quiet listener costs 0.2 seconds per call.
    bool connected() { return listener.poll(Poco::Timespan(0, 200000), Poco::Net::Socket::SELECT_READ); }

    Poco::Net::ServerSocket listener{Poco::Net::SocketAddress("127.0.0.1", 0)};
    std::string folder;
    std::string secretPath;
    std::string url;
};

TEST_F(XMLReaderEntityTest, ExternalEntitiesAndDtdsAreNeverLoaded)
{
    // Covers general entities by file URL, plain path and HTTP, parameter entities by HTTP and
    // file, and an external DTD named by SYSTEM and by PUBLIC identifier.
    const std::string documents[] = {
        "<!DOCTYPE a [<!ENTITY e SYSTEM \"file://" + secretPath + "\">]><a>&e;</a>",
        "<!DOCTYPE a [<!ENTITY e SYSTEM \"" + secretPath + "\">]><a>&e;</a>",
        "<!DOCTYPE a [<!ENTITY e SYSTEM \"" + url + "/entity\">]><a>&e;</a>",
        "<!DOCTYPE a [<!ENTITY % p SYSTEM \"" + url + "/parameter\"> %p;]><a>x</a>",
        "<!DOCTYPE a [<!ENTITY % p SYSTEM \"file://" + secretPath + "\"> %p;]><a>x</a>",
        "<!DOCTYPE a SYSTEM \"" + url + "/subset.dtd\"><a>x</a>",
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"" + url + "/PropertyList-1.0.dtd\"><a>x</a>",
    };
    // From entity substitution with recovery, through flags that ask for DTD loading and
    // validation, to no options at all.
    const int optionSets[] = {XML_PARSE_RECOVER | XML_PARSE_NOENT,
                              XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR | XML_PARSE_DTDVALID | XML_PARSE_HUGE,
                              0};
    int index = 0;
    for (const std::string& document : documents)
    {
        for (int options : optionSets)
        {
            SCOPED_TRACE(document + " options " + std::to_string(options));
            EXPECT_EQ(std::string::npos, allText(XMLReader::fromMemory(String(document), String(), nullptr, options))
                                             .find("SECRET"));
            // The index runs on across both loops, so the 7 documents with 3 option sets each use
            // the names doc0.xml to doc20.xml.
            const std::string path = folder + "/doc" + std::to_string(index++) + ".xml";
            // The temporary stream is destroyed at the end of the statement, which flushes the
            // file before fromFile() opens it.
            std::ofstream(path) << document;
            EXPECT_EQ(std::string::npos,
                      allText(XMLReader::fromFile(String(path), nullptr, options)).find("SECRET"));
        }
        // Asked once per document, after all option sets, because each call that finds nothing
        // waits out its full timeout.
        EXPECT_FALSE(connected()) << document;
    }
}

TEST_F(XMLReaderEntityTest, InternalEntitiesReadAsText)
{
    const String document("<!DOCTYPE a [<!ENTITY e \"inner &amp; text\">]><a>&e;&#65;&quot;</a>");
    // The entity gives "inner & text", the character reference 65 gives A and the last reference a
    // quotation mark, all joined by allText().
    EXPECT_EQ("inner & textA\"", allText(XMLReader::fromMemory(document, String(), nullptr, XML_PARSE_NOENT)));
    EXPECT_FALSE(connected());
}

TEST(XMLReaderTest, EntityExpansionIsBounded)
{
    std::string document = "<!DOCTYPE a [<!ENTITY e0 \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\">";
    // Each level names the one below ten times, so e9 stands for 10^9 copies of e0. Even one
    // character per copy would go far past the 40000000 allowed below.
    for (int i = 1; i < 10; ++i)
    {
        document += "<!ENTITY e" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j)
            document += "&e" + std::to_string(i - 1) + ";";
        document += "\">";
    }
    document += "]><a>&e9;</a>";
    // XML_PARSE_HUGE lifts libxml2's usual size limits, so the test shows that expansion ends in
    // an error even then.
    XMLReader reader = XMLReader::fromMemory(String(document), String(), nullptr, XML_PARSE_NOENT | XML_PARSE_HUGE);
    std::size_t size = 0;
    while (reader.read())
        size += reader.getValue().length();
    EXPECT_TRUE(reader.hasError());
    EXPECT_LT(size, 40000000u);
}

} // namespace
