/*
 * Checks the property-list parsers by feeding them documents from memory and comparing the calls
 * they receive. Recording parsers append a line per call to one shared trace, and containers
 * create recorders for their children, so a trace shows nesting, order and skipped values at once.
 * Some documents come from Python's plistlib, to match a real writer; others are written by hand
 * for edge cases and errors. The dump parsers and the simple value-keeping parsers are checked on
 * their own.
 */
#include "Server/Core/Apple/ArrayParser.h"
#include "Server/Core/Apple/BooleanParser.h"
#include "Server/Core/Apple/DataParser.h"
#include "Server/Core/Apple/DictionaryParser.h"
#include "Server/Core/Apple/DumpParser.h"
#include "Server/Core/Apple/FloatParser.h"
#include "Server/Core/Apple/IntegerParser.h"
#include "Server/Core/Apple/PropertyListParseException.h"
#include "Server/Core/Apple/PropertyListParser.h"
#include "Server/Core/Apple/SimpleArrayParser.h"
#include "Server/Core/Apple/SimpleDictionaryParser.h"
#include "Server/Core/Apple/SimpleIntegerParser.h"
#include "Server/Core/Apple/SimpleStringParser.h"
#include "Server/Core/Apple/StringParser.h"
#include "Server/Core/Apple/TimestampParser.h"
#include "tests/support/CommandOutput.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Net/ServerSocket.h>

#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace Ombrik::Talveen::Apple;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;
using Ombrik::Foundation::XMLReader;

namespace {

// Recovery lets libxml2 hand over the readable start of a damaged document, which the cut-off case
// needs, and NOENT replaces entities by their text.
const int kOptions = XML_PARSE_RECOVER | XML_PARSE_NOENT;

// Runs one whole parse from memory. Exceptions pass through to the caller, which the failure tests
// depend on.
void parse(const std::string& document, const AutoPtr<Parser>& root)
{
    PropertyListParser(root, XMLReader::fromMemory(String(document), String(), nullptr, kOptions)).parse();
}

// Wraps a body in a plist element of version 1.0, so a case that uses it cannot fail on the
// version.
std::string plist(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

// Writes what it receives into a shared trace; keys in `skipped` get no parser.
using Trace = std::vector<std::string>;

// Declared ahead because the containers below call it for their children while it creates those
// containers itself.
AutoPtr<Parser> recorder(PropertyType type, Trace& trace, const std::set<std::string>& skipped);

// The trace is held by reference so that all nested recorders write into the same one, and it must
// outlive them. The skipped keys are copied, because callers pass temporary sets.
class RecordingDictionary : public DictionaryParser
{
public:
    RecordingDictionary(Trace& t, std::set<std::string> s) : trace(t), skipped(std::move(s)) {}
    void begin() override { trace.push_back("begin dict"); }
    void end() override { trace.push_back("end dict"); }
    AutoPtr<Parser> parserForKey(const String& key, PropertyType type) override
    {
        // The key is recorded before the lookup, so a skipped key still leaves its own line, such
        // as "key skipped 1", with nothing for its value. The final number is the property type.
        trace.push_back("key " + key.str() + " " + std::to_string(type));
        return skipped.count(key.str()) ? AutoPtr<Parser>() : recorder(type, trace, skipped);
    }
    Trace& trace;
    std::set<std::string> skipped;
};

// Elements are not skipped themselves; the set is only handed on to dictionaries further down.
class RecordingArray : public ArrayParser
{
public:
    RecordingArray(Trace& t, std::set<std::string> s) : trace(t), skipped(std::move(s)) {}
    void begin() override { trace.push_back("begin array"); }
    void end() override { trace.push_back("end array"); }
    AutoPtr<Parser> parserForElement(int index, PropertyType type) override
    {
        // Indexes start at 0, so a list that begins with an integer gives "element 0 4".
        trace.push_back("element " + std::to_string(index) + " " + std::to_string(type));
        return recorder(type, trace, skipped);
    }
    Trace& trace;
    std::set<std::string> skipped;
};

// The recorders for single values add one line each, the kind followed by the value, so an empty
// string shows up as "string " with nothing after the space.
struct RecordingString : StringParser
{
    explicit RecordingString(Trace& t) : trace(t) {}
    void value(const String& text) override { trace.push_back("string " + text.str()); }
    Trace& trace;
};
struct RecordingInteger : IntegerParser
{
    explicit RecordingInteger(Trace& t) : trace(t) {}
    void value(std::int64_t v) override { trace.push_back("integer " + std::to_string(v)); }
    Trace& trace;
};
struct RecordingFloat : FloatParser
{
    explicit RecordingFloat(Trace& t) : trace(t) {}
    // Formatted without trailing zeros, so 3.0 is recorded as "float 3" and 2.5 as "float 2.5".
    void value(float v) override { trace.push_back("float " + String::fromNumber(v).str()); }
    Trace& trace;
};
struct RecordingTimestamp : TimestampParser
{
    explicit RecordingTimestamp(Trace& t) : trace(t) {}
    void value(const Poco::Timestamp& time) override
    {
        // A Poco timestamp is in UTC, so a date written with an offset appears here already
        // shifted.
        trace.push_back("date " + Poco::DateTimeFormatter::format(time, "%Y-%m-%d %H:%M:%S"));
    }
    Trace& trace;
};
struct RecordingBoolean : BooleanParser
{
    explicit RecordingBoolean(Trace& t) : trace(t) {}
    void value(bool v) override { trace.push_back(v ? "bool true" : "bool false"); }
    Trace& trace;
};
struct RecordingData : DataParser
{
    explicit RecordingData(Trace& t) : trace(t) {}
    void value(const Ombrik::Foundation::Buffer& data) override
    {
        // The decoded bytes are used as characters, which keeps the trace readable as long as the
        // test data is text.
        trace.push_back("data " + std::string(data.getBytes()->begin(), data.getBytes()->end()));
    }
    Trace& trace;
};

// Maps a property type to its recorder. In the traces the types appear as 1 dictionary, 2 array, 3
// string, 4 integer, 5 real, 6 date, 7 boolean and 8 data. Another value gives null, as for a
// skipped key.
AutoPtr<Parser> recorder(PropertyType type, Trace& trace, const std::set<std::string>& skipped)
{
    switch (type)
    {
    case eDictionary: return new RecordingDictionary(trace, skipped);
    case eArray: return new RecordingArray(trace, skipped);
    case eString: return new RecordingString(trace);
    case eInteger: return new RecordingInteger(trace);
    case eReal: return new RecordingFloat(trace);
    case eDate: return new RecordingTimestamp(trace);
    case eBoolean: return new RecordingBoolean(trace);
    case eData: return new RecordingData(trace);
    }
    return nullptr;
}

// The root is always a dictionary recorder, so a document that is parsed at all begins with "begin
// dict". The trace is returned after parsing, when no recorder is needed any more.
Trace record(const std::string& document, const std::set<std::string>& skipped = {})
{
    Trace trace;
    parse(document, new RecordingDictionary(trace, skipped));
    return trace;
}

// Python's plistlib writes the documents; its DOCTYPE names a listener here, which must never
// be contacted.
class PlistlibTest : public ::testing::Test
{
protected:
    // Puts the expression into a temporary script, runs it and returns the XML with the DOCTYPE
    // address pointing to the listener. Using a file instead of a command-line argument lets the
    // expression hold both kinds of quotes. A script that cannot be created or written gives an
    // empty text.
    std::string plistlib(const std::string& value)
    {
        const std::string dtd = "http://127.0.0.1:" + std::to_string(listener.address().port()) + "/PropertyList-1.0.dtd";
        char path[] = "/tmp/plistlib-XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0)
            return std::string();
        // The bytes go to stdout.buffer because plistlib.dumps returns bytes, which the text
        // stream would refuse.
        const std::string script =
            "import plistlib, sys, datetime\nsys.stdout.buffer.write(plistlib.dumps(" + value + "))\n";
        const bool written = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
        ::close(fd);
        std::string text = written ? Ombrik::TestSupport::commandOutput(std::string("python3 ") + path) : "";
        ::unlink(path);
        const std::string apple = "http://www.apple.com/DTDs/PropertyList-1.0.dtd";
        // Only the first occurrence is replaced, which is the one in the DOCTYPE at the head of
        // the document.
        const auto at = text.find(apple);
        if (at != std::string::npos)
            text.replace(at, apple.size(), dtd);
        return text;
    }
    void TearDown() override
    {
        EXPECT_FALSE(listener.poll(Poco::Timespan(0, 100000), Poco::Net::Socket::SELECT_READ));
    }
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    Poco::Net::ServerSocket listener{Poco::Net::SocketAddress("127.0.0.1", 0)};
};

// The big integer is 2^53 + 1, which a double cannot hold, so a detour through floating point
// would show up as ...992. The data is 120 bytes long, so its base64 text runs over several lines.
const char kEveryType[] =
    "{'string': 'a & b <c> \\u00e9', 'integer': -42, 'big': 9007199254740993, 'real': 2.5, 'true': True, "
    "'false': False, 'date': datetime.datetime(2014, 5, 6, 7, 8, 9), 'data': b'hello world!' * 10, "
    "'emptyDict': {}, 'emptyArray': [], "
    "'nested': {'list': [1, 'two', {'three': 3.0}], 'skipped': {'deep': [[1], [2]]}, 'last': 'z'}}";

TEST_F(PlistlibTest, EveryTypeNestedAndSelfClosing)
{
    const std::string document = plistlib(kEveryType);
    // These two checks make sure that the writer really produced a self-closing element and a
    // DOCTYPE; without them the test could pass without covering either.
    ASSERT_NE(std::string::npos, document.find("<dict/>")) << document;
    ASSERT_NE(std::string::npos, document.find("<!DOCTYPE")) << document;
    std::string data;
    for (int i = 0; i < 10; ++i)
        data += "hello world!";
    // plistlib sorts keys, so the order is alphabetical and not that of the expression. Nothing
    // stands between "key skipped 1" and the end of its dictionary, although the skipped value
    // holds nested arrays.
    const Trace expected{"begin dict",
                         "key big 4", "integer 9007199254740993",
                         "key data 8", "data " + data,
                         "key date 6", "date 2014-05-06 07:08:09",
                         "key emptyArray 2", "begin array", "end array",
                         "key emptyDict 1", "begin dict", "end dict",
                         "key false 7", "bool false",
                         "key integer 4", "integer -42",
                         "key nested 1", "begin dict",
                         "key last 3", "string z",
                         "key list 2", "begin array",
                         "element 0 4", "integer 1",
                         "element 1 3", "string two",
                         "element 2 1", "begin dict", "key three 5", "float 3", "end dict",
                         "end array",
                         "key skipped 1",
                         "end dict",
                         "key real 5", "float 2.5",
                         "key string 3", "string a & b <c> \xc3\xa9",
                         "key true 7", "bool true",
                         "end dict"};
    EXPECT_EQ(expected, record(document, {"skipped"}));
}

TEST_F(PlistlibTest, DumpLines)
{
    const std::string document = plistlib(
        "{'a': {'list': [1, 'two', 2.5], 'empty': []}, 'b': True, 'c': datetime.datetime(2014, 5, 6, 7, 8, 9), "
        "'d': b'12345'}");
    // The dump goes to stderr, so capturing has to begin before the parse and be ended before the
    // comparison. Each nested container moves its lines two more spaces to the right.
    testing::internal::CaptureStderr();
    AutoPtr<Parser> root = dumpParserForType(eDictionary);
    parse(document, root);
    const std::string dumped = testing::internal::GetCapturedStderr();
    EXPECT_EQ("  Begin Dictionary\n"
              "  Dictionary Key: a\n"
              "    Begin Dictionary\n"
              "    Dictionary Key: empty\n"
              "      Begin Array\n"
              "      End Array\n"
              "    Dictionary Key: list\n"
              "      Begin Array\n"
              "      Integer Value: 1\n"
              "      String Value: two\n"
              "      Float Value: 2.5\n"
              "      End Array\n"
              "    End Dictionary\n"
              "  Dictionary Key: b\n"
              "  Boolean Value: true\n"
              "  Dictionary Key: c\n"
              "  DateTime Value: 2014-05-06T07:08:09Z\n"
              "  Dictionary Key: d\n"
              "  Data Value: 5 bytes\n"
              "  End Dictionary\n",
              dumped);
    // The types end at 8, so 9 must give no parser.
    EXPECT_EQ(nullptr, dumpParserForType(9).get());
}

// The nested dictionary repeats the key "name", so a parser that did not skip it whole would
// overwrite "x" with "inner" or "deeper". The key "tail" sorts after it and shows that reading
// goes on at the right place.
TEST_F(PlistlibTest, SimpleParsersTakeTheirKeysAndSkipTheRest)
{
    const std::string document =
        plistlib("{'name': 'x', 'count': 7, 'other': {'name': 'inner', 'deep': [{'name': 'deeper'}]}, "
                 "'list': ['p', 'q'], 'tail': 'end'}");
    AutoPtr<SimpleDictionaryParser> root = new SimpleDictionaryParser;
    AutoPtr<SimpleStringParser> name = new SimpleStringParser(String("default"));
    AutoPtr<SimpleStringParser> tail = new SimpleStringParser;
    AutoPtr<SimpleStringParser> missing = new SimpleStringParser(String("kept"));
    AutoPtr<SimpleIntegerParser> count = new SimpleIntegerParser;
    AutoPtr<SimpleArrayParser> list = new SimpleArrayParser;
    AutoPtr<SimpleStringParser> element = new SimpleStringParser;
    // One parser serves all elements of the list, so it ends up with the last one: "p" is
    // overwritten by "q".
    list->setElementParser(element);
    root->addParser(String("name"), new SimpleStringParser); // replaced below
    root->addParser(String("name"), name);
    root->addParser(String("tail"), tail);
    root->addParser(String("missing"), missing);
    root->addParser(String("count"), count);
    root->addParser(String("list"), list);
    parse(document, root);
    EXPECT_EQ("x", name->getValue().str());
    EXPECT_EQ("end", tail->getValue().str());
    EXPECT_EQ("q", element->getValue().str());
    EXPECT_EQ(7, count->getValue());
    EXPECT_TRUE(count->hasValue());
    // The key does not occur in the document, so the default stays and hasValue() tells it apart
    // from a value that was read.
    EXPECT_EQ("kept", missing->getValue().str());
    EXPECT_FALSE(missing->hasValue());
    // The count of 2 also shows that the parser keeps no further reference once parsing is over.
    EXPECT_EQ(2, name->referenceCount()); // held by the test and by the dictionary
}

// These are macros and not constants because only string literals join with their neighbours when
// compiled. The last one makes 12 times 100, or 1200, characters.
#define PAD10 "xxxxxxxxxx"
#define PAD100 PAD10 PAD10 PAD10 PAD10 PAD10 PAD10 PAD10 PAD10 PAD10 PAD10
#define PAD PAD100 PAD100 PAD100 PAD100 PAD100 PAD100 PAD100 PAD100 PAD100 PAD100 PAD100 PAD100

TEST(PropertyListParserTest, ValuesAndEdgeCases)
{
    // Each body goes with the full trace it must give. In the first, "abc" reads as 0 and "1,000"
    // as 1000, the comma being passed over. In the second, 07:08:09 at +02:00 becomes 05:08:09 in
    // UTC.
    const struct
    {
        const char* body;
        Trace trace;
    } cases[] = {
        {"<dict><key>r</key><real>2.5</real><key>i</key><integer>abc</integer><key>t</key><integer>1,000</integer>"
         "</dict>",
         {"begin dict", "key r 5", "float 2.5", "key i 4", "integer 0", "key t 4", "integer 1000", "end dict"}},
        {"<dict><key>d</key><date>2014-05-06T07:08:09Z</date><key>z</key><date>2014-05-06T07:08:09+02:00</date></dict>",
         {"begin dict", "key d 6", "date 2014-05-06 07:08:09", "key z 6", "date 2014-05-06 05:08:09", "end dict"}},
        // A skipped self-closing value directly followed by the next key leaves that key to the dictionary.
        {"<dict><key>s</key><true/><key>a</key><string>x</string><key>s</key><dict/><key>b</key><string>y</string>"
         "</dict>",
         {"begin dict", "key s 7", "key a 3", "string x", "key s 1", "key b 3", "string y", "end dict"}},
        // Self-closing containers give begin and end; the outer keys that follow still arrive.
        {"<dict><key>e</key><dict/><key>f</key><array/><key>g</key><string>after</string></dict>",
         {"begin dict", "key e 1", "begin dict", "end dict", "key f 2", "begin array", "end array", "key g 3",
          "string after", "end dict"}},
        // Values without text read as empty ones; entities read as text.
        {"<dict><key>u</key><string></string><key>t</key><string/><key></key><string>&lt;&#65;&amp;</string></dict>",
         {"begin dict", "key u 3", "string ", "key t 3", "string ", "key  3", "string <A&", "end dict"}},
        // Cut off: parsing ends quietly and every open container ends. libxml2 reports the cut
        // when it parses the chunk that holds it, so the comment keeps it away from the values.
        {"<dict><key>a</key><string>1</string><key>n</key><dict><key>b</key><array><integer>2</integer></array>"
         "<!--" PAD "--><key>c",
         {"begin dict", "key a 3", "string 1", "key n 1", "begin dict", "key b 2", "begin array", "element 0 4",
          "integer 2", "end array", "end dict", "end dict"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.body);
        // The key "s" is skipped in every case, so its line is never followed by a value.
        EXPECT_EQ(c.trace, record(plist(c.body), {"s"}));
    }
}

TEST(PropertyListParserTest, Failures)
{
    // Messages are compared to the letter. A missing version gives the same message as a wrong
    // one, with nothing after the final space. The unknown type foo fails under the key "s" too,
    // so skipping a value does not excuse its type.
    const struct
    {
        const char* document;
        const char* message;
    } cases[] = {
        {"<plist version=\"1.1\"><dict><key>a</key><string>x</string></dict></plist>",
         "Unsupported property list version 1.1"},
        {"<plist><dict/></plist>", "Unsupported property list version "},
        {"<plist version=\"1.0\"><dict><key>a</key><foo>x</foo></dict></plist>", "Unkown property type foo"},
        {"<plist version=\"1.0\"><dict><key>s</key><foo>x</foo></dict></plist>", "Unkown property type foo"},
        {"<plist version=\"1.0\"><dict><key>a<b/></key><string>x</string></dict></plist>", "Close tag 'key' expected"},
        {"<plist version=\"1.0\"><dict><key>a</key><string>x<!--c-->y</string></dict></plist>", "End tag expected."},
        {"<plist version=\"1.0\"><dict><key>a</key><true>x</true></dict></plist>",
         "Expected end tag for boolean value."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.document);
        Trace trace;
        try
        {
            parse(c.document, new RecordingDictionary(trace, {"s"}));
            // Reached only when parsing came to an end without throwing, which would otherwise
            // pass unnoticed.
            ADD_FAILURE() << "no exception";
        }
        catch (const PropertyListParseException& exc)
        {
            EXPECT_EQ(c.message, exc.message());
            EXPECT_STREQ("Error occured while parsing property list", exc.name());
        }
        // True when the message starts with this word. The version has to be checked before the
        // root receives begin(), so the trace must be empty; the other failures come later and may
        // leave part of a trace.
        if (std::string(c.message).rfind("Unsupported", 0) == 0)
        {
            EXPECT_TRUE(trace.empty());
        }
    }

    // Derives from the base class alone and so is none of the typed parsers; even a valid
    // dictionary must then be refused.
    struct Plain : Parser
    {
    };
    try
    {
        parse(plist("<dict/>"), new Plain);
        ADD_FAILURE() << "no exception";
    }
    catch (const PropertyListParseException& exc)
    {
        EXPECT_EQ("Invalid parser class", exc.message());
    }
    // Receives the lines of both parses below and is not compared; only the exceptions matter
    // here.
    Trace trace;
    // An empty date fails in the date parsing, and Poco's own exception arrives without being
    // turned into a property-list one.
    EXPECT_THROW(parse(plist("<dict><key>d</key><date></date></dict>"), new RecordingDictionary(trace, {})),
                 Poco::SyntaxException);
    // The exclamation mark is not in the base64 alphabet, so decoding the data fails.
    EXPECT_THROW(parse(plist("<dict><key>d</key><data>ab!d</data></dict>"), new RecordingDictionary(trace, {})),
                 Poco::DataFormatException);

    // Nothing without a plist element, nothing with a null root.
    EXPECT_TRUE(record("<dict><key>a</key><string>x</string></dict>").empty());
    // There is no result to compare: the check is that the call returns without an exception.
    parse(plist("<dict><key>a</key><string>x</string></dict>"), nullptr);
}

} // namespace
