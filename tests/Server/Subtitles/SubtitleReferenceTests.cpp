/*
 * Exercises SubtitleReference as a value that is written to one line of JSON, read back and
 * compared. The written fields depend on the type: 0 carries the path and any loader properties, 1
 * carries the stream name, and the other values tested carry neither. Reading accepts many kinds
 * of value, but one that jsoncpp cannot convert makes deserialize() return false and log a
 * warning, while text that does not parse fails silently. Warnings gather in a sink that take()
 * empties, so a check sees what was logged since the previous take().
 */
#include "Server/Subtitles/SubtitleReference.h"

#include "tests/support/Logging/WarningSink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Ombrik::Foundation::String;
using Ombrik::TestSupport::WarningSink;
using Ombrik::Talveen::Subtitles::SubtitleReference;

namespace {

WarningSink& warnings()
{
    return Ombrik::TestSupport::warningsOf("subtitleReference");
}

// The loader properties are set as "class" and then "a", yet the JSON lists "a" first, so the
// written order comes from the keys and not from the calls. Tests call this again whenever they
// need an unchanged copy to compare with.
SubtitleReference external()
{
    SubtitleReference reference;
    reference.setType(SubtitleReference::ExternalFile);
    reference.setMimeType("application/x-smi");
    reference.setLanguageCode("en");
    reference.setLanguageName("English");
    reference.setName("Clip");
    reference.setPath("/films/clip.smi");
    reference.setLoaderProperty("class", "ENUSCC");
    reference.setLoaderProperty("a", "1");
    return reference;
}

} // namespace

TEST(SubtitleReferenceTest, OneLineJsonForEachType)
{
    SubtitleReference embedded;
    embedded.setType(SubtitleReference::EmbeddedStream);
    embedded.setMimeType("application/x-ass");
    embedded.setLanguageCode("de");
    // Type 1 writes no path, so this value must be missing from the JSON, and the round trip has
    // to expect an empty path.
    embedded.setPath("/not/written");
    embedded.setStreamName("subtitle_0");

    SubtitleReference bare = external();
    bare.setLanguageName("");
    bare.setStreamName("not written");
    SubtitleReference plain;
    plain.setLoaderProperty("x", "y");
    plain = SubtitleReference();

    SubtitleReference other;
    other.setType(2);
    other.setPath("/x");
    // The bytes are UTF-8 for U+00E9 and U+1F600. The second lies above U+FFFF, so JSON needs the
    // surrogate pair d83d de00 for it. The slash is written as it is.
    other.setName("caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\"\t/");

    SubtitleReference invalid;
    invalid.setType(0);
    // In UTF-8, E9 announces a three-byte sequence, but a space follows. Only the bad byte becomes
    // U+FFFD; the " x" after it must not be swallowed.
    invalid.setName("caf\xE9 x");
    invalid.setPath("\xFF");

    const struct
    {
        const char* what;
        SubtitleReference reference;
        std::string text;
    } cases[] = {
        {"default", SubtitleReference(), "{\"language-code\":\"\",\"mime-type\":\"\",\"name\":\"\",\"type\":-1}\n"},
        {"external file",
         external(),
         "{\"language-code\":\"en\",\"language-name\":\"English\",\"loader-properties\":{\"a\":\"1\",\"class\":"
         "\"ENUSCC\"},\"mime-type\":\"application/x-smi\",\"name\":\"Clip\",\"path\":\"/films/clip.smi\",\"type\":0}\n"},
        {"external file without language name or loader properties",
         [] {
             SubtitleReference r;
             r.setType(0);
             r.setMimeType("application/x-srt");
             r.setPath("/a.srt");
             return r;
         }(),
         "{\"language-code\":\"\",\"mime-type\":\"application/x-srt\",\"name\":\"\",\"path\":\"/a.srt\",\"type\":0}\n"},
        {"embedded stream",
         embedded,
         "{\"language-code\":\"de\",\"mime-type\":\"application/x-ass\",\"name\":\"\",\"stream-name\":\"subtitle_0\","
         "\"type\":1}\n"},
        {"other type, non-ASCII as lower-case escapes",
         other,
         "{\"language-code\":\"\",\"mime-type\":\"\",\"name\":\"caf\\u00e9 \\ud83d\\ude00 \\\"q\\\"\\t/\",\"type\":2}\n"},
        {"bytes that are not UTF-8",
         invalid,
         "{\"language-code\":\"\",\"mime-type\":\"\",\"name\":\"caf\\ufffd x\",\"path\":\"\\ufffd\",\"type\":0}\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, c.reference.serialize().str()) << c.what;

    // Read back into a fresh reference: equal where the type writes every field.
    for (const SubtitleReference& reference : {external(), embedded, SubtitleReference(), other})
    {
        SubtitleReference back;
        ASSERT_TRUE(back.deserialize(reference.serialize()));
        SubtitleReference expected = reference;
        // The path is written for type 0 alone, so the copy read back from the other three
        // references has none.
        if (reference.getType() != 0)
            expected.setPath("");
        EXPECT_EQ(expected, back) << reference.serialize();
        EXPECT_EQ(reference.getType(), back.getType());
    }
    // Without a language-name the getter resolves the code: the empty code of cases[2] gives
    // "Unknown", the "de" of cases[3] gives "German". Both are picked by index, so a row inserted
    // before them changes what is checked here.
    SubtitleReference noName;
    ASSERT_TRUE(noName.deserialize(cases[2].text.c_str()));
    EXPECT_EQ("Unknown", noName.getLanguageName());
    SubtitleReference named;
    ASSERT_TRUE(named.deserialize(cases[3].text.c_str()));
    EXPECT_EQ("German", named.getLanguageName()) << "from the table";
}

TEST(SubtitleReferenceTest, Equality)
{
    const SubtitleReference a = external();
    EXPECT_EQ(a, external());
    SubtitleReference b = external();
    b.setLanguageCode("EN");
    EXPECT_FALSE(a == b) << "codes compare with their case";

    // Language names compare as resolved: a stored name equal to the table's matches none stored.
    SubtitleReference stored;
    stored.setLanguageCode("de");
    stored.setLanguageName("German");
    SubtitleReference resolved;
    resolved.setLanguageCode("de");
    EXPECT_EQ(stored, resolved);

    b = external();
    b.setLoaderProperty("class", "FRFRCC");
    EXPECT_FALSE(a == b);
    b = external();
    // An added key counts even when its value is empty, so the comparison cannot rest on lookups
    // that fall back to an empty string.
    b.setLoaderProperty("extra", "");
    EXPECT_FALSE(a == b);
    b = external();
    b.setStreamName("s");
    EXPECT_FALSE(a == b);
    b = external();
    b.setType(1);
    EXPECT_FALSE(a == b);

    // A copy has loader properties of its own: changing them must not reach the original.
    SubtitleReference copy = a;
    copy.setLoaderProperty("class", "changed");
    EXPECT_EQ("ENUSCC", a.getLoaderProperties().get("class", String()));
}

// The reading follows jsoncpp's own conversions.
TEST(SubtitleReferenceTest, LenientReadingWithTheLibrarysConversions)
{
    WarningSink& sink = warnings();

    // A null document reads like an object without members: it succeeds and the type stays -1. A
    // null type inside an object is different and gives 0, as a row below shows.
    SubtitleReference fromNull;
    EXPECT_TRUE(fromNull.deserialize("null"));
    EXPECT_EQ(SubtitleReference(), fromNull);
    EXPECT_EQ(-1, fromNull.getType());
    EXPECT_TRUE(sink.take().empty());

    // Numbers lose their fraction, so 0.9 gives type 0 and 1.99 gives type 1; true counts as 1,
    // and null as 0 or an empty string. Numbers and booleans become text where a string is wanted.
    // The type decides what else is taken: type 1 reads the stream name, type 7 ignores it.
    const struct
    {
        const char* text;
        int type;
        const char* mimeType;
        const char* name;
        const char* streamName;
    } lenient[] = {
        {R"({"type":0.9})", 0, "", "", ""},
        {R"({"type":1.99,"stream-name":7})", 1, "", "", "7"},
        {R"({"type":true,"name":false,"stream-name":2.5})", 1, "", "false", "2.5"},
        {R"({"type":null,"mime-type":null,"name":12})", 0, "", "12", ""},
        {"// comment\n{\"type\":1,\"mime-type\":\"application/x-ass\",\"stream-name\":\"s\"}", 1, "application/x-ass",
         "", "s"},
        {R"({"type":7,"path":"/x","stream-name":"s"})", 7, "", "", ""},
    };
    for (const auto& c : lenient)
    {
        SubtitleReference reference;
        ASSERT_TRUE(reference.deserialize(c.text)) << c.text;
        EXPECT_EQ(c.type, reference.getType()) << c.text;
        EXPECT_EQ(c.mimeType, reference.getMimeType().str()) << c.text;
        EXPECT_EQ(c.name, reference.getName().str()) << c.text;
        EXPECT_EQ(c.streamName, reference.getStreamName().str()) << c.text;
        // Type 7 ignores the path in its text, and no other row has one.
        EXPECT_TRUE(reference.getPath().isEmpty()) << c.text;
    }
    SubtitleReference numbers;
    ASSERT_TRUE(numbers.deserialize(R"({"type":0,"loader-properties":{"n":5,"b":true,"z":null}})"));
    EXPECT_EQ("5", numbers.getLoaderProperties().get("n", String()));
    EXPECT_EQ("true", numbers.getLoaderProperties().get("b", String()));
    // The fallback differs from the expected value, which proves that "z" was stored with an empty
    // string and is not merely absent.
    EXPECT_EQ("", numbers.getLoaderProperties().get("z", String("missing")));
    EXPECT_TRUE(sink.take().empty());

    // Silent failures leave the reference as it was.
    for (const char* text : {"", "{", "{\"type\":0,}x", "not json"})
    {
        SubtitleReference reference = external();
        EXPECT_FALSE(reference.deserialize(text)) << text;
        EXPECT_EQ(external(), reference) << text;
    }
    EXPECT_TRUE(sink.take().empty());

    // The error texts are jsoncpp's own, so a library that words them differently fails these
    // rows. A number beyond the 32-bit range is reported by its sign: -5000000000 as LargestInt,
    // 5000000000 as LargestUInt. An array or a plain number as the whole document fails at the
    // first member lookup, which needs an object or null.
    const struct
    {
        const char* text;
        const char* error;
    } failures[] = {
        {R"({"type":"0"})", "Value is not convertible to Int."},
        {R"({"type":-5000000000})", "LargestInt out of Int range"},
        {R"({"type":5000000000})", "LargestUInt out of Int range"},
        {R"({"type":1,"name":{}})", "Type is not convertible to string"},
        {R"([1])", "in Json::Value::find(begin, end): requires objectValue or nullValue"},
        {R"(5)", "in Json::Value::find(begin, end): requires objectValue or nullValue"},
        {R"({"type":0,"mime-type":"m","language-code":"c","language-name":"l","name":"n","path":"p",)"
         R"("loader-properties":[1]})",
         "in Json::Value::getMemberNames(), value must be objectValue"},
    };
    for (const auto& f : failures)
    {
        SubtitleReference reference;
        EXPECT_FALSE(reference.deserialize(f.text)) << f.text;
        // Comparing with a vector of one element also proves that each failure logs exactly one
        // warning, since the previous round has emptied the sink.
        EXPECT_EQ(std::vector<std::string>{std::string("Error while parsing SubtitleReference: ") + f.error}, sink.take())
            << f.text;
    }

    // A failing member keeps what was read before it, and nothing after.
    SubtitleReference partial = external();
    // The loader properties are read last. The array fails before any key is stored, so the old
    // "ENUSCC" survives beside five new values.
    EXPECT_FALSE(partial.deserialize(R"({"type":0,"mime-type":"m","language-code":"c","language-name":"l","name":"n",)"
                                     R"("path":"p","loader-properties":[1]})"));
    EXPECT_EQ("m", partial.getMimeType());
    EXPECT_EQ("c", partial.getLanguageCode());
    EXPECT_EQ("l", partial.getLanguageName());
    EXPECT_EQ("n", partial.getName());
    EXPECT_EQ("p", partial.getPath());
    EXPECT_EQ("ENUSCC", partial.getLoaderProperties().get("class", String()));
    SubtitleReference early = external();
    // The type is read before the name: the string "0" stops the reading at once, and "n" is never
    // stored.
    EXPECT_FALSE(early.deserialize(R"({"type":"0","name":"n"})"));
    EXPECT_EQ(external(), early);
    // Drops the warnings of the two failures above, so that they are not left for a later take().
    sink.take();

    // Keys already held and not in the text stay.
    SubtitleReference merged = external();
    ASSERT_TRUE(merged.deserialize(R"({"type":0,"loader-properties":{"class":"X"}})"));
    EXPECT_EQ("X", merged.getLoaderProperties().get("class", String()));
    EXPECT_EQ("1", merged.getLoaderProperties().get("a", String()));
}
