/*
 * Pins the exact bytes the writer produces, since a change in number format, escaping or key order
 * would alter stored or compared text. One table covers each kind of value, a second test compares
 * the output with jsoncpp's own FastWriter, and the last two check that text parses back to an
 * equal value and that both write forms agree. Small helpers turn a value into text, text into a
 * value, and a member list into an object.
 */
#include "Server/Foundation/CompactJsonWriter.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <cmath>
#include <limits>
#include <string>

using Ombrik::Foundation::CompactJsonWriter;

namespace {

std::string compact(const Json::Value& value)
{
    std::string out;
    CompactJsonWriter::write(value, out);
    return out;
}

// The false argument leaves comments out of the parsed value. A parse error is recorded as a test
// failure showing the text, but the function still returns.
Json::Value parse(const std::string& text)
{
    Json::Value value;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(text, value, false)) << text;
    return value;
}

Json::Value object(std::initializer_list<std::pair<std::string, Json::Value>> members)
{
    Json::Value value(Json::objectValue);
    for (const auto& [name, member] : members)
        value[name] = member;
    return value;
}

} // namespace

TEST(CompactJsonWriterTest, WritesEachKindInItsByteForm)
{
    // The explicit length keeps the zero byte; built from the literal alone, the string would end
    // after "a".
    const std::string nul("a\0b", 3);
    // Doubles carry 17 significant digits, so 0.1 becomes 0.10000000000000001, and a whole double
    // keeps ".0" to differ from an integer. NaN has no JSON form and becomes null. Keys come out
    // in byte order: "B", "a", "aa", "q\"", then the non-ASCII one.
    const struct
    {
        Json::Value value;
        std::string text;
    } cases[] = {
        {Json::Value(), "null"},
        {Json::Value(true), "true"},
        {Json::Value(false), "false"},
        {Json::Value(0), "0"},
        {Json::Value(-17), "-17"},
        {Json::Value(std::numeric_limits<Json::Int64>::min()), "-9223372036854775808"},
        {Json::Value(std::numeric_limits<Json::UInt64>::max()), "18446744073709551615"},
        {Json::Value(5.0), "5.0"},
        {Json::Value(1.5), "1.5"},
        {Json::Value(0.1), "0.10000000000000001"},
        {Json::Value(-0.0), "-0.0"},
        {Json::Value(1e300), "1.0000000000000001e+300"},
        {Json::Value(std::nan("")), "null"},
        {Json::Value(std::numeric_limits<double>::infinity()), "1e+9999"},
        {Json::Value(""), "\"\""},
        {Json::Value("say \"hi\" \\ /"), R"("say \"hi\" \\ /")"},
        {Json::Value("\b\f\n\r\t"), R"("\b\f\n\r\t")"},
        {Json::Value("\x01\x1F\x1b"), R"("\u0001\u001F\u001B")"},
        {Json::Value(nul), R"("a\u0000b")"},
        {Json::Value("\x7F+~"), "\"\x7F+~\""},
        {Json::Value("caf\xC3\xA9 \xF0\x9F\x98\x80"), "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {Json::Value("\xFF"), "\"\xFF\""},
        {Json::Value(Json::arrayValue), "[]"},
        {Json::Value(Json::objectValue), "{}"},
        {parse(R"({"b": [1, {"z": null, "a": []}], "a": {}})"), R"({"a":{},"b":[1,{"a":[],"z":null}]})"},
        {parse("{\"\xC3\xA9\": 1, \"aa\": 2, \"a\": 3, \"B\": 4, \"q\\\"\": 5}"),
         "{\"B\":4,\"a\":3,\"aa\":2,\"q\\\"\":5,\"\xC3\xA9\":1}"},
    };
    // The writer ends the document with one newline, added here so the table can leave it out.
    for (const auto& c : cases)
        EXPECT_EQ(compact(c.value), c.text + "\n") << c.text;
}

TEST(CompactJsonWriterTest, MatchesJsoncppFastWriterOnPrintableAscii)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // FastWriter is deprecated in jsoncpp, so the warning is silenced for this declaration alone.
    Json::FastWriter fastWriter;
#pragma GCC diagnostic pop
    const char* documents[] = {
        R"({"serverId": "abc", "port": 45633, "ratio": 0.25, "list": [true, false, null, -3, 2.5e-8]})",
        R"([{"x": {"y": {"z": []}}}, "a \"quoted\" \\ text", 18446744073709551615, -9223372036854775808])",
        R"({"loaderId": "FileSystemLoader", "properties": null, "serverId": ""})",
    };
    for (const char* document : documents)
    {
        const Json::Value value = parse(document);
        EXPECT_EQ(compact(value), fastWriter.write(value)) << document;
    }
}

TEST(CompactJsonWriterTest, TextReadsBackAsTheSameValue)
{
    // Picks values that lose something easily: control bytes, four-byte UTF-8, a tiny double, an
    // integer beyond 32 bits, and empty or null members.
    Json::Value value = object({
        {"text", Json::Value("tab\there \xC3\xA9 \x01 \xF0\x9F\x98\x80 \"q\" \\")},
        {"numbers", parse("[0, -1, 0.1, 1e-300, 123456789.125, 4294967296]")},
        {"nested", object({{"empty", Json::Value(Json::objectValue)}, {"null", Json::Value()}})},
    });
    const std::string text = compact(value);
    EXPECT_EQ(parse(text), value);
    // Writing the parsed value again must give the same bytes, so the text is stable over repeated
    // round trips.
    EXPECT_EQ(compact(parse(text)), text);
}

TEST(CompactJsonWriterTest, StringFormAndAppendingFormAgree)
{
    const Json::Value value = object({{"a", Json::Value(1)}});
    std::string out = "prefix";
    CompactJsonWriter::write(value, out);
    // The appending form leaves existing content in place, so a caller reusing a buffer must clear
    // it first.
    EXPECT_EQ(out, "prefix{\"a\":1}\n");
    EXPECT_EQ(CompactJsonWriter::write(value).str(), "{\"a\":1}\n");
}
